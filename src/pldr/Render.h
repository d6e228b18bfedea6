// How a verb answers: it reads what it reports once, into a model of its
// own, and renders that model in the format asked for, so that the text and
// the JSON cannot come to say different things.
//
// A model type M comes with, in its verb's file (found by argument-dependent
// lookup):
//   void printText(const M&);            the text on standard output
//   void writeJson(JsonOut&, const M&);  the whole JSON document, one value
//   int exitStatus(const M&);            0, or 1 where the dump had errors
// A verb that writes text only (its --format takes "text" alone) renders
// with renderText and needs no writeJson.
#pragma once

#include "Cli.h"
#include "Json.h"

namespace pldrcli {

template <typename Model>
int render(const Args& args, const Model& model) {
    if (args.format == "json") {
        JsonOut out;
        writeJson(out, model);
    } else {
        printText(model);
    }
    return exitStatus(model);
}

template <typename Model>
int renderText(const Model& model) {
    printText(model);
    return exitStatus(model);
}

}  // namespace pldrcli
