#include "agent/OutOfMemory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/AgentEntry.h"
#include "base/Agent.h"
#include "base/Console.h"
#include "jvm/Properties.h"

namespace peldor {

namespace {

// Dumps on OutOfMemoryError the setting allows; taken one by one.
constexpr long MOST_OUT_OF_MEMORY_DUMPS = 1000;

// One source of the setting: true when it gives a value.
bool countOf(const char* name, const char* value, int& count) {
    if (value == nullptr || *value == '\0') return false;
    if (std::strcmp(value, "true") == 0) {
        count = 1;
        return true;
    }
    if (std::strcmp(value, "false") == 0) {
        count = 0;
        return true;
    }
    long n = 0;
    if (numberIn(value, 0, MOST_OUT_OF_MEMORY_DUMPS, n)) {
        count = static_cast<int>(n);
        return true;
    }
    say("%s=%s is neither true, false nor a number of dumps from 0 to %ld: it is not used \n", name,
        value, MOST_OUT_OF_MEMORY_DUMPS);
    return false;
}

}  // namespace

void readOutOfMemorySetting(Agent& agent) {
    int count = 0;
    std::string property;
    const bool hasProperty = jvmProperty(agent.jvmti, "peldor.onOutOfMemory", property);
    if (!countOf("peldor.onOutOfMemory", hasProperty ? property.c_str() : nullptr, count)) {
        countOf("PELDOR_ON_OOM", std::getenv("PELDOR_ON_OOM"), count);
    }
    agent.outOfMemoryWanted = count > 0;
    agent.outOfMemoryDumpsLeft.store(count);
}

void addOutOfMemoryCapability(jvmtiCapabilities& capabilities) {
    capabilities.can_generate_resource_exhaustion_heap_events = 1;
}

void enableOutOfMemoryDumps(Agent& agent, const jvmtiCapabilities& granted) {
    if (!agent.outOfMemoryWanted) return;
    if (granted.can_generate_resource_exhaustion_heap_events == 0 ||
        agent.jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_RESOURCE_EXHAUSTED,
                                              nullptr) != JVMTI_ERROR_NONE) {
        agent.outOfMemoryWanted = false;
        agent.outOfMemoryDumpsLeft.store(0);
        say("The JVM does not report an exhausted heap: no dump on OutOfMemoryError \n");
        return;
    }
    const int count = agent.outOfMemoryDumpsLeft.load();
    if (count == 1) {
        say("Dump on OutOfMemoryError: the first \n");
    } else {
        say("Dump on OutOfMemoryError: the first %d \n", count);
    }
}

void JNICALL resourceExhausted(jvmtiEnv* /*jvmtiEnv*/, JNIEnv* /*jni*/, jint flags,
                               const void* /*reserved*/, const char* description) {
    try {
        // The Java heap only: a thread or metaspace refused is another matter,
        // met where the JVM may hold locks that a dump would wait for.
        if ((flags & JVMTI_RESOURCE_EXHAUSTED_JAVA_HEAP) == 0) return;
        // A dump that meets the exhaustion itself (making its walkers) goes on.
        if (dumpRunsOnThisThread()) return;
        Agent* const agent = theAgent;
        if (agent == nullptr) return;
        std::atomic<int>& dumpsLeft = agent->outOfMemoryDumpsLeft;
        int left = dumpsLeft.load();
        do {
            if (left <= 0) return;
        } while (!dumpsLeft.compare_exchange_weak(left, left - 1));
        say("OutOfMemoryError: %s \n", description != nullptr ? description : "Java heap");
        takeRequest(*agent, DumpCause::OUT_OF_MEMORY);
    } catch (...) {
        // Nothing may unwind into the JVM; the error is thrown as ever.
    }
}

namespace testhooks {

int outOfMemoryDumpsLeft() {
    return theAgent != nullptr ? theAgent->outOfMemoryDumpsLeft.load() : 0;
}

}  // namespace testhooks

}  // namespace peldor
