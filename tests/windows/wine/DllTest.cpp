// The delivered Windows DLLs, loaded as a JVM loads them: LoadLibrary, the
// entry points found with GetProcAddress by their undecorated names, and
// called through JNICALL (stdcall) pointers with the fake JVMTI/JNI
// environment. Each agent test loads the DLL afresh (its globals start from
// zero) and leaves its dump files in a folder of its own under
// $PELDOR_DUMP_DIR, which the Linux side reads back with `pldr verify`.
//
//   PELDOR_AGENT_DLL, PELDOR_TRIGGER_DLL  the DLLs (Windows paths)
//   PELDOR_DUMP_DIR                       where the dumps are left
//   PELDOR_BIG_DUMP=1                     also writes the dump past 2 GiB
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN  // no COM headers, whose `interface` macro the fake's names meet
#endif
#include <direct.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "ConsoleCapture.h"
#include "FakeJvm.h"
#include "Files.h"
#include "dumpTrigger.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using OnLoad = jint(JNICALL*)(JavaVM*, char*, void*);
using OnUnload = void(JNICALL*)(JavaVM*);
using GetPid = decltype(&Java_org_ostrel_vorn_common142_DumpTrigger_getNativeProcessID);
using SendSignal = decltype(&Java_org_ostrel_vorn_common142_DumpTrigger_sendDumpSignal);

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// What the DLL printed during one call, per stream. The DLL and this program
// share the system's C runtime, so catching descriptors 1 and 2 catches the
// DLL's output too.
using testsupport::Console;
using Capture = testsupport::ConsoleCapture;

using testsupport::readBytes;

Bytes littleEndian(std::uint64_t value) {
    Bytes bytes(8);
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = std::uint8_t(value >> (8 * i));
    return bytes;
}

bool contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// What every dump must leave behind in the JVM, complete or abandoned.
void expectJvmLeftClean(const fake::Jvm& jvm) {
    EXPECT_EQ(jvm.violations(), std::vector<std::string>{});
    EXPECT_EQ(jvm.outstandingAllocations(), std::vector<std::string>{});
    EXPECT_EQ(jvm.outstandingArrayElements(), 0);
    EXPECT_EQ(jvm.liveGlobalReferences(), 0);
    EXPECT_EQ(jvm.localFrameDepth(), 0);
    EXPECT_EQ(jvm.rawMonitorDepth, 0);
    for (const auto& o : jvm.objects()) {
        if (auto* t = dynamic_cast<const fake::Thread*>(o.get())) {
            EXPECT_FALSE(t->suspended) << "thread " << t->name << " left suspended";
        }
    }
}

TEST(AgentDllExports, TheEntryPointsAreFoundByTheirUndecoratedNames) {
    HMODULE dll = LoadLibraryA(environment("PELDOR_AGENT_DLL").c_str());
    ASSERT_NE(dll, nullptr) << "LoadLibrary(" << environment("PELDOR_AGENT_DLL")
                            << ") failed, error " << GetLastError();
    EXPECT_NE(GetProcAddress(dll, "Agent_OnLoad"), nullptr);
    EXPECT_NE(GetProcAddress(dll, "Agent_OnUnload"), nullptr);
    EXPECT_NE(GetProcAddress(dll, "Agent_OnAttach"), nullptr);
    for (const char* decorated :
         {"_Agent_OnLoad@12", "Agent_OnLoad@12", "_Agent_OnUnload@4", "_Agent_OnAttach@12"}) {
        EXPECT_EQ(GetProcAddress(dll, decorated), nullptr) << decorated;
    }
    FreeLibrary(dll);
}

// A fresh copy of the agent DLL per test, in a working folder of the test's
// own where its dumps stay.
class AgentDll : public ::testing::Test {
  protected:
    void SetUp() override {
        char saved[MAX_PATH];
        ASSERT_NE(_getcwd(saved, sizeof saved), nullptr);
        saved_ = saved;
        std::string base = environment("PELDOR_DUMP_DIR");
        if (base.empty()) base = saved_;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder_ = base + "\\" + info->test_suite_name() + "." + info->name();
        CreateDirectoryA(folder_.c_str(), nullptr);
        ASSERT_EQ(_chdir(folder_.c_str()), 0) << folder_;
        dll_ = LoadLibraryA(environment("PELDOR_AGENT_DLL").c_str());
        ASSERT_NE(dll_, nullptr) << "error " << GetLastError();
        onLoad_ =
            reinterpret_cast<OnLoad>(reinterpret_cast<void*>(GetProcAddress(dll_, "Agent_OnLoad")));
        onUnload_ = reinterpret_cast<OnUnload>(
            reinterpret_cast<void*>(GetProcAddress(dll_, "Agent_OnUnload")));
        ASSERT_NE(onLoad_, nullptr);
        ASSERT_NE(onUnload_, nullptr);
    }
    void TearDown() override {
        if (dll_ != nullptr) FreeLibrary(dll_);
        if (!saved_.empty()) _chdir(saved_.c_str());
    }

    Console load(const char* options) {
        std::string text = options;
        Capture capture;
        result_ = onLoad_(jvm.vm(), text.data(), nullptr);
        return capture.finish();
    }
    Console dump() {
        Capture capture;
        const bool raised = jvm.raiseDataDumpRequest();
        Console console = capture.finish();
        EXPECT_TRUE(raised) << "no DataDumpRequest handler registered";
        return console;
    }
    Console unload() {
        Capture capture;
        onUnload_(jvm.vm());
        return capture.finish();
    }
    std::string path(const char* name) const { return folder_ + "\\" + name; }

    fake::Jvm jvm;
    jint result_ = -1;

  private:
    std::string saved_;
    std::string folder_;
    HMODULE dll_ = nullptr;
    OnLoad onLoad_ = nullptr;
    OnUnload onUnload_ = nullptr;
};

// Identifiers as a 32-bit JVM may hand them out, with the top bit set: the
// file holds them widened with their sign.
constexpr std::uintptr_t METHOD_ID = 0x80000010u;
constexpr std::uintptr_t FIELD_ID = 0x80000020u;

TEST_F(AgentDll, LoadsAndDumpsThroughTheJniCallingConvention) {
    fake::Thread& main = jvm.newThread("main");
    jvm.setCurrentThread(&main);
    fake::Class& work = jvm.defineClass("Lapp/Work;");
    fake::Field& count = work.field("count", "I");
    fake::Method& run = work.method("run", "()V");
    run.local(0, 10, "this", "Lapp/Work;", 0).line(0, 7);
    jvm.setId(run, reinterpret_cast<jmethodID>(METHOD_ID));
    jvm.setId(count, reinterpret_cast<jfieldID>(FIELD_ID));
    fake::Object& instance = jvm.newObject(work);
    instance.set(count, fake::Value::ofInt(0x1234567));
    main.frame(run, 3).local(0, fake::Value::of(&instance));

    Console loaded = load("4,6");
    EXPECT_EQ(result_, JNI_OK);
    EXPECT_EQ(loaded.out, "PELDOR v0.1 \nFrame Depth 4 ReferenceDepth 6 \n");
    EXPECT_EQ(loaded.err, "");
    ASSERT_TRUE(jvm.callbacks.has_value());
    EXPECT_NE(jvm.callbacks->DataDumpRequest, nullptr);
    EXPECT_EQ(jvm.callbacksSize, static_cast<jint>(sizeof(jvmtiEventCallbacks)));
    RecordProperty("callbacksSize", jvm.callbacksSize);

    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        const Console dumped = dump();
        const std::string name = "peldorV" + std::to_string(n) + ".pldr";
        EXPECT_EQ(dumped.out.rfind("Creating dump file " + name + "\n", 0), 0u) << dumped.out;
        ASSERT_FALSE(jvm.currentThreadHandles.empty());
        char current[64];
        std::snprintf(current, sizeof current, "Current thread is %llx \n",
                      static_cast<unsigned long long>(
                          reinterpret_cast<std::uintptr_t>(jvm.currentThreadHandles.back())));
        EXPECT_NE(dumped.out.find(current), std::string::npos) << dumped.out;
        const std::string finished = "Finished creating dump file \n";
        EXPECT_EQ(
            dumped.out.substr(dumped.out.size() - std::min(dumped.out.size(), finished.size())),
            finished)
            << dumped.out;
        EXPECT_EQ(dumped.err, "");
        expectJvmLeftClean(jvm);

        const Bytes bytes = readBytes(path(name.c_str()));
        ASSERT_GT(bytes.size(), 32u);
        EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 12),
                  (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
        EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 24), "PELDOR V0.01");
        EXPECT_TRUE(contains(bytes, littleEndian(0xFFFFFFFF00000000u | METHOD_ID)));
        EXPECT_TRUE(contains(bytes, littleEndian(0xFFFFFFFF00000000u | FIELD_ID)));
        EXPECT_FALSE(contains(bytes, littleEndian(METHOD_ID))) << "an identifier zero-extended";
        EXPECT_FALSE(contains(bytes, littleEndian(FIELD_ID))) << "an identifier zero-extended";
    }
    EXPECT_EQ(unload().err, "");
}

// The trigger DLL's natives, called as the JVM calls them.
class TriggerDll : public ::testing::Test {
  protected:
    void SetUp() override {
        dll_ = LoadLibraryA(environment("PELDOR_TRIGGER_DLL").c_str());
        ASSERT_NE(dll_, nullptr) << "error " << GetLastError();
        getPid_ = reinterpret_cast<GetPid>(reinterpret_cast<void*>(
            GetProcAddress(dll_, "Java_org_ostrel_vorn_common142_DumpTrigger_getNativeProcessID")));
        send_ = reinterpret_cast<SendSignal>(reinterpret_cast<void*>(
            GetProcAddress(dll_, "Java_org_ostrel_vorn_common142_DumpTrigger_sendDumpSignal")));
        ASSERT_NE(getPid_, nullptr);
        ASSERT_NE(send_, nullptr);
    }
    void TearDown() override {
        if (dll_ != nullptr) FreeLibrary(dll_);
    }

    fake::Jvm jvm;
    HMODULE dll_ = nullptr;
    GetPid getPid_ = nullptr;
    SendSignal send_ = nullptr;
};

TEST_F(TriggerDll, GetNativeProcessIdIsTheCurrentProcessId) {
    EXPECT_EQ(getPid_(jvm.jniEnvironment(), nullptr), static_cast<jint>(GetCurrentProcessId()));
}

// Points the DLL's import of `function` from `dll` at `replacement` (its
// import address table entry); returns what it pointed at, null when the DLL
// does not import the function by name.
void* replaceImport(HMODULE module, const char* dll, const char* function, void* replacement) {
    auto* base = reinterpret_cast<std::uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return nullptr;
    for (auto* entry =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         entry->Name != 0; ++entry) {
        if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), dll) != 0) continue;
        const auto* names =
            reinterpret_cast<const IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
            DWORD protection = 0;
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                           &protection);
            void* previous = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<std::uintptr_t>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
            return previous;
        }
    }
    return nullptr;
}

struct CtrlEvent {
    DWORD event;
    DWORD group;
};
std::vector<CtrlEvent> ctrlEventsAskedFor;

BOOL WINAPI recordCtrlEvent(DWORD event, DWORD group) {
    ctrlEventsAskedFor.push_back({event, group});
    return TRUE;
}

// What the JVM is asked for, whatever the console makes of it: one Ctrl-Break
// event for every process on this console (group 0), and JNI_TRUE at once.
TEST_F(TriggerDll, SendDumpSignalAsksForCtrlBreakOnTheWholeConsole) {
    void* system = replaceImport(dll_, "kernel32.dll", "GenerateConsoleCtrlEvent",
                                 reinterpret_cast<void*>(&recordCtrlEvent));
    ASSERT_NE(system, nullptr) << "the DLL does not import GenerateConsoleCtrlEvent";
    ctrlEventsAskedFor.clear();
    const jboolean result = send_(jvm.jniEnvironment(), nullptr, 12345);
    replaceImport(dll_, "kernel32.dll", "GenerateConsoleCtrlEvent", system);
    EXPECT_EQ(result, JNI_TRUE);
    ASSERT_EQ(ctrlEventsAskedFor.size(), 1u);
    EXPECT_EQ(ctrlEventsAskedFor[0].event, static_cast<DWORD>(CTRL_BREAK_EVENT));
    EXPECT_EQ(ctrlEventsAskedFor[0].group, 0u);
}

// ---- Ctrl-Break through the console to the agent's handler -----------------

// The JVM's part on Windows: its console handler takes Ctrl-Break, and its
// signal thread then raises DataDumpRequest. Here the handler, which the
// system runs on a thread of its own, tells the test's thread, which raises
// the request in the fake JVM whose agent is the DLL.
std::atomic<int> consoleEvent{-1};
HANDLE consoleSeen = nullptr;

BOOL WINAPI jvmConsoleHandler(DWORD event) {
    consoleEvent = static_cast<int>(event);
    SetEvent(consoleSeen);
    return TRUE;  // handled: the process goes on
}

class ConsoleDump : public AgentDll {
  protected:
    void SetUp() override {
        AgentDll::SetUp();
        trigger_ = LoadLibraryA(environment("PELDOR_TRIGGER_DLL").c_str());
        ASSERT_NE(trigger_, nullptr) << "error " << GetLastError();
        send_ = reinterpret_cast<SendSignal>(reinterpret_cast<void*>(
            GetProcAddress(trigger_, "Java_org_ostrel_vorn_common142_DumpTrigger_sendDumpSignal")));
        ASSERT_NE(send_, nullptr);
        if (GetConsoleWindow() == nullptr && !AllocConsole()) {
            GTEST_SKIP() << "no console: the process runs without a terminal (the test is run "
                            "under script(1) to have one)";
        }
        consoleSeen = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(consoleSeen, nullptr);
        ASSERT_TRUE(SetConsoleCtrlHandler(jvmConsoleHandler, TRUE));
        consoleEvent = -1;
        fake::Thread& main = jvm.newThread("main");
        jvm.setCurrentThread(&main);
        load("0,0");
        ASSERT_EQ(result_, JNI_OK);
    }
    void TearDown() override {
        SetConsoleCtrlHandler(jvmConsoleHandler, FALSE);
        if (consoleSeen != nullptr) CloseHandle(consoleSeen);
        consoleSeen = nullptr;
        if (trigger_ != nullptr) FreeLibrary(trigger_);
        AgentDll::TearDown();
    }
    // Waits for the console's event; on it, the JVM's dump request.
    bool dumpOnConsoleEvent(DWORD expected) {
        if (WaitForSingleObject(consoleSeen, 5000) != WAIT_OBJECT_0) return false;
        EXPECT_EQ(consoleEvent.load(), static_cast<int>(expected));
        const Console dumped = dump();
        EXPECT_EQ(dumped.out.rfind("Creating dump file peldorV0.pldr\n", 0), 0u) << dumped.out;
        const Bytes bytes = readBytes(path("peldorV0.pldr"));
        EXPECT_GT(bytes.size(), 32u);
        return true;
    }

    HMODULE trigger_ = nullptr;
    SendSignal send_ = nullptr;
};

// The trigger DLL's Ctrl-Break, through the console, to the agent's
// handler: one dump. Wine (8.0 here) propagates CTRL_C_EVENT alone: where
// Ctrl-Break is not delivered, the skip says what the console answered.
TEST_F(ConsoleDump, SendDumpSignalReachesTheAgentsHandler) {
    EXPECT_EQ(send_(jvm.jniEnvironment(), nullptr, 12345), JNI_TRUE);
    if (dumpOnConsoleEvent(CTRL_BREAK_EVENT)) return;
    SetLastError(0);
    const BOOL generated = GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0);
    const DWORD error = GetLastError();
    ResetEvent(consoleSeen);
    const BOOL ctrlC = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    const bool ctrlCSeen = ctrlC && WaitForSingleObject(consoleSeen, 5000) == WAIT_OBJECT_0;
    ASSERT_FALSE(generated) << "Ctrl-Break was generated but never reached the handler";
    GTEST_SKIP()
        << "the console delivers no Ctrl-Break: GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, "
           "0) fails with error "
        << error << (ctrlCSeen ? ", while CTRL_C_EVENT reaches the handler" : "")
        << " (wine propagates CTRL_C_EVENT alone)";
}

// A console event reaches the agent's handler the same way, Ctrl-C standing
// in for Ctrl-Break where the console delivers that one alone.
TEST_F(ConsoleDump, AConsoleEventReachesTheAgentsHandler) {
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << "error " << GetLastError();
    EXPECT_TRUE(dumpOnConsoleEvent(CTRL_C_EVENT)) << "no console event within 5 s";
    expectJvmLeftClean(jvm);
}

// ---- a dump past 2 GiB -----------------------------------------------------

// Byte arrays far larger than the fake keeps: their length and elements come
// from here, through the JNI function table the agent calls, so that a dump
// of several GB costs this process one buffer.
class BigArrays {
  public:
    static constexpr jsize LENGTH = 128 << 20;

    explicit BigArrays(fake::Jvm& jvm) : jvm_(jvm) {
        instance_ = this;
        elements_.resize(static_cast<std::size_t>(LENGTH));
        for (std::size_t i = 0; i < elements_.size(); ++i) {
            elements_[i] = static_cast<jbyte>(i * 7 + (i >> 20));
        }
        JNIEnv* env = jvm.jniEnvironment();
        table_ = *env->functions;
        original_ = env->functions;
        table_.GetArrayLength = arrayLength;
        table_.GetByteArrayElements = byteElements;
        table_.ReleaseByteArrayElements = releaseByteElements;
        env->functions = &table_;
    }
    ~BigArrays() {
        jvm_.jniEnvironment()->functions = original_;
        instance_ = nullptr;
    }
    BigArrays(const BigArrays&) = delete;
    BigArrays& operator=(const BigArrays&) = delete;

    fake::Object& add() {
        fake::Object& array = jvm_.newArray("[B", {});
        big_.insert(&array);
        return array;
    }
    int outstanding() const { return outstanding_; }

  private:
    bool isBig(jobject array) const { return big_.count(jvm_.target(array)) != 0; }

    static jsize JNICALL arrayLength(JNIEnv* env, jarray array) {
        if (instance_->isBig(array)) return LENGTH;
        return instance_->original_->GetArrayLength(env, array);
    }
    static jbyte* JNICALL byteElements(JNIEnv* env, jbyteArray array, jboolean* copy) {
        if (!instance_->isBig(array)) {
            return instance_->original_->GetByteArrayElements(env, array, copy);
        }
        if (copy != nullptr) *copy = JNI_FALSE;
        ++instance_->outstanding_;
        return instance_->elements_.data();
    }
    static void JNICALL releaseByteElements(JNIEnv* env, jbyteArray array, jbyte* elements,
                                            jint mode) {
        if (elements == instance_->elements_.data()) {
            --instance_->outstanding_;
            return;
        }
        instance_->original_->ReleaseByteArrayElements(env, array, elements, mode);
    }

    static BigArrays* instance_;
    fake::Jvm& jvm_;
    JNINativeInterface_ table_;
    const JNINativeInterface_* original_;
    std::vector<jbyte> elements_;
    std::set<const fake::Object*> big_;
    int outstanding_ = 0;
};

BigArrays* BigArrays::instance_ = nullptr;

// 17 arrays of 128 MiB in a byte[][] that a local of the dumping thread holds
// (arrays are written inline, where the declared type says so): 2.13 GiB
// of file from a 32-bit process. The Linux side verifies the file.
TEST_F(AgentDll, WritesADumpPast2GiB) {
    if (environment("PELDOR_BIG_DUMP") != "1") GTEST_SKIP() << "PELDOR_BIG_DUMP is not 1";
    // A machine without the room says so instead of failing on a full disk.
    std::error_code ignored;
    const std::uint64_t available = std::filesystem::space(path(""), ignored).available;
    if (available < (std::uint64_t{3} << 30)) {
        GTEST_SKIP() << "needs 3 GiB of free disk, " << (available >> 20) << " MiB free";
    }
    BigArrays arrays(jvm);
    fake::Thread& main = jvm.newThread("main");
    jvm.setCurrentThread(&main);
    fake::Class& holder = jvm.defineClass("Lapp/Holder;");
    fake::Method& hold = holder.method("hold", "()V");
    hold.local(0, 10, "arrays", "[[B", 0);
    std::vector<fake::Value> elements;
    for (int i = 0; i < 17; ++i) elements.push_back(fake::Value::of(&arrays.add()));
    main.frame(hold, 1).local(0, fake::Value::of(&jvm.newArray("[[B", elements)));

    load("");
    ASSERT_EQ(result_, JNI_OK);
    const Console dumped = dump();
    EXPECT_EQ(dumped.out.find("Error"), std::string::npos) << dumped.out;
    EXPECT_NE(dumped.out.find("Finished creating dump file \n"), std::string::npos) << dumped.out;
    EXPECT_EQ(arrays.outstanding(), 0) << "array elements not released";
    expectJvmLeftClean(jvm);

    WIN32_FILE_ATTRIBUTE_DATA info;
    ASSERT_TRUE(GetFileAttributesExA(path("peldorV0.pldr").c_str(), GetFileExInfoStandard, &info));
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    EXPECT_GT(size, std::uint64_t{17} * BigArrays::LENGTH);
    RecordProperty("dumpBytes", std::to_string(size));
    std::printf("dump of %llu bytes\n", static_cast<unsigned long long>(size));
    unload();
}

}  // namespace
