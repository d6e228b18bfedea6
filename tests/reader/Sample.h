// A small, complete, valid hand-made dump with one of every record kind, and
// the offsets of its interesting parts so that tests can read or corrupt them.
#pragma once

#include <string>

#include "DumpWriter.h"

namespace dumptest {

struct SampleOptions {
    bool charArrayStrings = false;  // java.lang.String in the old form: char[] value, no coder
};

struct Sample {
    DumpWriter w;

    ClassRec object, string, charSequence, thread, runnable, base, main, klass, intArray,
        objectArray, stringArray;
    uint64_t loader = 0;

    ObjectRec mainThreadObject, workerThreadObject, lock, mainInstance, classMirror, initLock;
    uint64_t mainThread = 0, workerThread = 0;
    uint64_t mainFrame = 0, nativeFrame = 0, workerFrame = 0;
    uint64_t mainFrameEntries = 0;
    uint64_t argsArray = 0, dataArray = 0, itemsArray = 0;
    uint64_t hiString = 0, helloString = 0, mainName = 0, workerName = 0, greekString = 0;
    uint64_t xValue = 0;

    // Slot indexes of foo.Main's own fields in its object record.
    static constexpr size_t FLAG_SLOT = 0, BIG_SLOT = 1, RATIO_SLOT = 2, F_SLOT = 3, C_SLOT = 4,
                            S_SLOT = 5, B_SLOT = 6, NAME_SLOT = 7, DATA_SLOT = 8, ITEMS_SLOT = 9,
                            NEXT_SLOT = 10, BASE_COUNT_SLOT = 11;
};

Sample makeSample(const SampleOptions& options = {});

// Writes bytes to a fresh file under the test's temporary directory; returns its path.
std::string writeTemp(const std::vector<uint8_t>& bytes, const std::string& name);

}  // namespace dumptest
