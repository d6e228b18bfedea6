// A JVMTI agent for bench/idle.sh that asks for the capabilities named in its
// option string and does nothing else: no event, no callback. It shows what
// holding a capability costs a JVM by itself.
//
//   java -agentpath:libcapability-probe.so=can_tag_objects+can_suspend ...
//   java -agentpath:libcapability-probe.so=none ...
//
// Names are those of jvmtiCapabilities, joined with '+'; can_support_virtual_threads
// is asked for only where the JVM offers it (JDK 21 and later). It prints
// "capability probe: NAMES" once they are granted, and makes the JVM's start
// fail with the refused name otherwise.
#include <jvmti.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "jvm/Jdk21.h"

namespace {

struct Named {
    const char* name;
    void (*set)(jvmtiCapabilities&);
};

const Named CAPABILITIES[] = {
    {"can_get_owned_monitor_info", [](jvmtiCapabilities& c) { c.can_get_owned_monitor_info = 1; }},
    {"can_get_current_contended_monitor",
     [](jvmtiCapabilities& c) { c.can_get_current_contended_monitor = 1; }},
    {"can_get_monitor_info", [](jvmtiCapabilities& c) { c.can_get_monitor_info = 1; }},
    {"can_access_local_variables", [](jvmtiCapabilities& c) { c.can_access_local_variables = 1; }},
    {"can_tag_objects", [](jvmtiCapabilities& c) { c.can_tag_objects = 1; }},
    {"can_generate_exception_events",
     [](jvmtiCapabilities& c) { c.can_generate_exception_events = 1; }},
    {"can_get_source_file_name", [](jvmtiCapabilities& c) { c.can_get_source_file_name = 1; }},
    {"can_get_line_numbers", [](jvmtiCapabilities& c) { c.can_get_line_numbers = 1; }},
    {"can_signal_thread", [](jvmtiCapabilities& c) { c.can_signal_thread = 1; }},
    {"can_suspend", [](jvmtiCapabilities& c) { c.can_suspend = 1; }},
    {"can_support_virtual_threads",
     [](jvmtiCapabilities& c) { peldor::jdk21::addVirtualThreadCapability(c); }},
};

jint probe(JavaVM* vm, const char* options) {
    jvmtiEnv* jvmti = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_1) != JNI_OK) {
        std::fprintf(stderr, "capability probe: no JVMTI environment\n");
        return JNI_ERR;
    }
    jvmtiCapabilities potential;
    std::memset(&potential, 0, sizeof potential);
    if (jvmti->GetPotentialCapabilities(&potential) != JVMTI_ERROR_NONE) return JNI_ERR;

    jvmtiCapabilities wanted;
    std::memset(&wanted, 0, sizeof wanted);
    std::string list = options != nullptr ? options : "";
    std::string granted;
    std::size_t start = 0;
    while (start <= list.size() && !list.empty() && list != "none") {
        std::size_t end = list.find('+', start);
        if (end == std::string::npos) end = list.size();
        const std::string name = list.substr(start, end - start);
        const Named* found = nullptr;
        for (const Named& n : CAPABILITIES) {
            if (name == n.name) found = &n;
        }
        if (found == nullptr) {
            std::fprintf(stderr, "capability probe: no capability %s\n", name.c_str());
            return JNI_ERR;
        }
        const bool virtualThreads = std::strcmp(found->name, "can_support_virtual_threads") == 0;
        if (!virtualThreads || peldor::jdk21::hasVirtualThreadCapability(potential)) {
            found->set(wanted);
            granted += granted.empty() ? name : "+" + name;
        }
        start = end + 1;
    }
    const jvmtiError err = jvmti->AddCapabilities(&wanted);
    if (err != JVMTI_ERROR_NONE) {
        std::fprintf(stderr, "capability probe: AddCapabilities(%s) gave %d\n", granted.c_str(),
                     static_cast<int>(err));
        return JNI_ERR;
    }
    std::printf("capability probe: %s\n", granted.empty() ? "none" : granted.c_str());
    std::fflush(stdout);
    return JNI_OK;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* /*reserved*/) {
    try {
        return probe(vm, options);
    } catch (...) {
        return JNI_ERR;
    }
}
