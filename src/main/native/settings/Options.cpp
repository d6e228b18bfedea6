#include "settings/Options.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/Agent.h"
#include "base/Console.h"
#include "jvm/Properties.h"

namespace peldor {

namespace {

// The next token of `text` split at commas as strtok(",") finds it: leading
// commas skipped, runs of commas one separator, no empty tokens. Unlike
// strtok it leaves the JVM's string alone.
bool nextToken(const char*& text, std::string& token) {
    while (*text == ',') ++text;
    if (*text == '\0') return false;
    const char* end = std::strchr(text, ',');
    if (end == nullptr) end = text + std::strlen(text);
    token.assign(text, end);
    text = end;
    return true;
}

// atoi, without its undefined behaviour on overflow: out-of-range numbers
// saturate.
jint toInt(const std::string& token) {
    long value = std::strtol(token.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<jint>(value);
}

}  // namespace

void readOptions(Agent& agent, const char* options) {
    std::string first, second;
    const char* rest = options;
    if (options != nullptr && nextToken(rest, first) && nextToken(rest, second)) {
        jint frames = toInt(first);
        jint references = toInt(second);
        if (frames != 0 || references != 0) {
            say("Frame Depth %s ReferenceDepth %s \n", first.c_str(), second.c_str());
            // A negative limit would write no frame or no object at all (a
            // stack trace of -5 frames, every object deeper than -1): it is
            // not taken, and the dump goes without that limit.
            if (frames < 0 && references < 0) {
                say("Frame depth %s and reference depth %s are not taken: no limit is used \n",
                    first.c_str(), second.c_str());
            } else if (frames < 0) {
                say("Frame depth %s is not taken: no frame limit is used \n", first.c_str());
            } else if (references < 0) {
                say("Reference depth %s is not taken: no reference limit is used \n",
                    second.c_str());
            }
            agent.frameDepth = frames < 0 ? 0 : frames;
            agent.referenceDepth = references < 0 ? 0 : references;
            return;
        }
    }
    agent.frameDepth = 0;
    agent.referenceDepth = 0;
    say("Unlimited frame depth and reference depth set\n");
}

void readWalkerThreads(Agent& agent, const char* value) {
    agent.walkerThreads = 0;
    if (value == nullptr || *value == '\0') return;
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    if (*end != '\0' || n < 1 || n > MOST_WALKER_THREADS) {
        say("PELDOR_THREADS=%s is not a number from 1 to %d: the default is used \n", value,
            MOST_WALKER_THREADS);
        return;
    }
    agent.walkerThreads = static_cast<int>(n);
    say("Walker threads %d \n", agent.walkerThreads);
}

namespace {

// By default, walker threads beyond this many add little: the walk waits on
// memory.
constexpr int DEFAULT_MOST_WALKER_THREADS = 16;

// Runtime.availableProcessors(), 1 when it cannot be had.
int processorsOfTheJvm(JNIEnv* jni, JavaClasses& classes) {
    jclass runtimeClass = classes.get(jni, JavaClass::RUNTIME);
    if (runtimeClass == nullptr) return 1;
    jint processors = 1;
    jmethodID getRuntime =
        jni->GetStaticMethodID(runtimeClass, "getRuntime", "()Ljava/lang/Runtime;");
    jmethodID available = jni->GetMethodID(runtimeClass, "availableProcessors", "()I");
    jobject runtime = getRuntime != nullptr && available != nullptr
                          ? jni->CallStaticObjectMethod(runtimeClass, getRuntime)
                          : nullptr;
    if (runtime != nullptr && !jni->ExceptionCheck()) {
        processors = jni->CallIntMethod(runtime, available);
        if (jni->ExceptionCheck()) processors = 1;
    }
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    if (runtime != nullptr) jni->DeleteLocalRef(runtime);
    return processors;
}

// The system property peldor.threads, which the application may set at any
// time; 0 when it is not set, -1 when it is no number from 1 to
// MOST_WALKER_THREADS.
int walkerThreadsOfTheProperty(JNIEnv* jni, JavaClasses& classes) {
    std::string text;
    if (!systemProperty(jni, classes, "peldor.threads", text)) return 0;
    long threads = 0;
    return numberIn(text, 1, MOST_WALKER_THREADS, threads) ? static_cast<int>(threads) : -1;
}

}  // namespace

int walkerThreadsWanted(const Agent& agent, JNIEnv* jni, JavaClasses& classes) {
    const int property = walkerThreadsOfTheProperty(jni, classes);
    if (property > 0) return property;
    if (property < 0) {
        say("peldor.threads is not a number from 1 to %d: it is not used \n", MOST_WALKER_THREADS);
    }
    if (agent.walkerThreads > 0) return agent.walkerThreads;
    const int processors = processorsOfTheJvm(jni, classes);
    if (processors < 1) return 1;
    return processors > DEFAULT_MOST_WALKER_THREADS ? DEFAULT_MOST_WALKER_THREADS : processors;
}

void readStallSeconds(Agent& agent, const char* value) {
    agent.stallSeconds = DEFAULT_STALL_SECONDS;
    if (value == nullptr || *value == '\0') return;
    long seconds = 0;
    if (!numberIn(value, 1, MOST_STALL_SECONDS, seconds)) {
        say("PELDOR_STALL=%s is not a number of seconds from 1 to %ld: the default is used \n",
            value, MOST_STALL_SECONDS);
        return;
    }
    agent.stallSeconds = static_cast<int>(seconds);
}

int stallSecondsWanted(const Agent& agent, JNIEnv* jni, JavaClasses& classes) {
    std::string text;
    if (!systemProperty(jni, classes, "peldor.stall", text)) return agent.stallSeconds;
    long seconds = 0;
    if (numberIn(text, 1, MOST_STALL_SECONDS, seconds)) return static_cast<int>(seconds);
    say("peldor.stall is not a number of seconds from 1 to %ld: it is not used \n",
        MOST_STALL_SECONDS);
    return agent.stallSeconds;
}

namespace {

// A setting of two words, given as the environment variable (read at load)
// or the system property (read at each dump, before the suspension).
struct TwoWords {
    const char* property;  // peldor.NAME
    const char* variable;  // PELDOR_NAME
    const char* on;
    const char* off;
    bool digits;  // "1" and "0" mean the same
};

const TwoWords ARRAYS{"peldor.arrays", "PELDOR_ARRAYS", "all", "none", false};
const TwoWords TIMES{"peldor.times", "PELDOR_TIMES", "true", "false", true};

// False for anything but the two words (and their digits).
bool choice(const TwoWords& words, const std::string& text, bool& on) {
    if (text == words.on || (words.digits && text == "1")) {
        on = true;
        return true;
    }
    if (text == words.off || (words.digits && text == "0")) {
        on = false;
        return true;
    }
    return false;
}

// The environment's word, off when it is missing or neither word.
bool fromEnvironment(const TwoWords& words, const char* value) {
    if (value == nullptr || *value == '\0') return false;
    bool on = false;
    if (choice(words, value, on)) return on;
    say("%s=%s is neither %s nor %s: %s is used \n", words.variable, value, words.on, words.off,
        words.off);
    return false;
}

// The property's word, else what the environment gave.
bool fromProperty(const TwoWords& words, bool byDefault, JNIEnv* jni, JavaClasses& classes) {
    std::string text;
    if (!systemProperty(jni, classes, words.property, text)) return byDefault;
    bool on = false;
    if (choice(words, text, on)) return on;
    say("%s is neither %s nor %s: it is not used \n", words.property, words.on, words.off);
    return byDefault;
}

}  // namespace

void readArrays(Agent& agent, const char* value) {
    agent.arraysAllDefault = fromEnvironment(ARRAYS, value);
}

bool arraysAllWanted(const Agent& agent, JNIEnv* jni, JavaClasses& classes) {
    return fromProperty(ARRAYS, agent.arraysAllDefault, jni, classes);
}

void readDumpTimes(Agent& agent, const char* value) {
    agent.dumpTimesDefault = fromEnvironment(TIMES, value);
}

bool dumpTimesWanted(const Agent& agent, JNIEnv* jni, JavaClasses& classes) {
    return fromProperty(TIMES, agent.dumpTimesDefault, jni, classes);
}

namespace {

// One source of the capability setting: true when it gives a set, which is
// then in `set`; an empty value gives none, silently.
bool capabilitySetOf(const char* name, const char* value, CapabilitySet& set) {
    if (value == nullptr || *value == '\0') return false;
    if (std::strcmp(value, "all") == 0) {
        set = CapabilitySet::ALL;
        return true;
    }
    if (std::strcmp(value, "default") == 0) {
        set = CapabilitySet::DEFAULT;
        return true;
    }
    say("%s=%s is neither all nor default: it is not used \n", name, value);
    return false;
}

}  // namespace

CapabilitySet readCapabilitySet(const char* property, const char* environment) {
    CapabilitySet set = CapabilitySet::DEFAULT;
    if (!capabilitySetOf("peldor.capabilities", property, set)) {
        capabilitySetOf("PELDOR_CAPABILITIES", environment, set);
    }
    if (set == CapabilitySet::ALL) say("Capabilities all, exception events included \n");
    return set;
}

}  // namespace peldor
