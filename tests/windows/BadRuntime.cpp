// A DLL built the wrong way on purpose, for the tests of the DLL checker:
// stdcall exports left decorated (no --kill-at) and the MinGW C++ runtime
// linked as DLLs (no -static).
#include <string>

extern "C" __declspec(dllexport) int __stdcall Agent_OnLoad(void*, char* options, void*) {
    std::string text(options);
    if (text.empty()) throw text;
    return static_cast<int>(text.size());
}

extern "C" __declspec(dllexport) void __stdcall Agent_OnUnload(void*) {}
