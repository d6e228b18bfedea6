// The agent's option string: two comma-separated numbers, split as strtok
// and converted as atoi do it, and the line that says which limits were set.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "UnitSupport.h"
#include "base/Agent.h"
#include "settings/Options.h"

namespace {

struct OptionCase {
    const char* options;  // null: the agent was named without "="
    jint frameDepth;
    jint referenceDepth;
    const char* printed;
};

const char* const UNLIMITED = "Unlimited frame depth and reference depth set\n";

const OptionCase OPTION_CASES[] = {
    {nullptr, 0, 0, UNLIMITED},
    {"", 0, 0, UNLIMITED},
    {"10", 0, 0, UNLIMITED},
    {"10,", 0, 0, UNLIMITED},
    {",,,", 0, 0, UNLIMITED},
    {"10,3", 10, 3, "Frame Depth 10 ReferenceDepth 3 \n"},
    {",10,,3", 10, 3, "Frame Depth 10 ReferenceDepth 3 \n"},
    {"0,0", 0, 0, UNLIMITED},
    {"abc,def", 0, 0, UNLIMITED},
    {"0,5", 0, 5, "Frame Depth 0 ReferenceDepth 5 \n"},
    {"abc,7", 0, 7, "Frame Depth abc ReferenceDepth 7 \n"},
    {"12x,3", 12, 3, "Frame Depth 12x ReferenceDepth 3 \n"},
    {"1,2,3", 1, 2, "Frame Depth 1 ReferenceDepth 2 \n"},
    {" 4,+2", 4, 2, "Frame Depth  4 ReferenceDepth +2 \n"},
    {"7,0x10", 7, 0, "Frame Depth 7 ReferenceDepth 0x10 \n"},
    // A negative limit would write no frame or no object: said, and no limit.
    {"-1,0", 0, 0,
     "Frame Depth -1 ReferenceDepth 0 \n"
     "Frame depth -1 is not taken: no frame limit is used \n"},
    {"10,-3", 10, 0,
     "Frame Depth 10 ReferenceDepth -3 \n"
     "Reference depth -3 is not taken: no reference limit is used \n"},
    {"-5,-1", 0, 0,
     "Frame Depth -5 ReferenceDepth -1 \n"
     "Frame depth -5 and reference depth -1 are not taken: no limit is used \n"},
    // Beyond 32 bits the number saturates instead of wrapping.
    {"99999999999,-99999999999", INT_MAX, 0,
     "Frame Depth 99999999999 ReferenceDepth -99999999999 \n"
     "Reference depth -99999999999 is not taken: no reference limit is used \n"},
};

TEST(Options, EveryOptionStringSetsItsLimitsAndPrintsItsLine) {
    for (const OptionCase& c : OPTION_CASES) {
        const std::string name =
            c.options == nullptr ? "(none)" : '"' + std::string(c.options) + '"';
        SCOPED_TRACE("options " + name);
        // Leftovers of an earlier load must not survive.
        peldor::Agent agent;
        agent.frameDepth = 99;
        agent.referenceDepth = 99;
        std::string options = c.options == nullptr ? "" : c.options;
        const std::string printed = unittest::captureStdout(
            [&] { peldor::readOptions(agent, c.options == nullptr ? nullptr : options.c_str()); });
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(agent.frameDepth, c.frameDepth);
        EXPECT_EQ(agent.referenceDepth, c.referenceDepth);
        if (c.options != nullptr) {
            EXPECT_EQ(options, c.options) << "the option string was changed";
        }
    }
}

}  // namespace
