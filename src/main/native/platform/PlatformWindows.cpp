/*
 * Windows implementation of the platform layer: it creates a private dump file and fills it
 * through a growing mapped view or by reads and writes at explicit offsets, and it also supplies
 * raw memory, path checks and an append-only log. A MappedFile starts as a bare handle from
 * createMappedFile; growMappedFile gives it a view and may move that view each time, while
 * writeFileAt and readFileAt need only the handle. closeMappedFile comes last, because it cuts the
 * file to its real size and frees the object. Failures are reported as text built from the
 * thread's last error code, so that code must be read before another API call replaces it.
 */
#include <windows.h>

#include <new>

#include "platform/Platform.h"

namespace peldor::platform {

namespace {
// Call this straight after the failing API, before any cleanup such as CloseHandle. The system
// text loses its trailing line break and full stop so that it can stand inside a longer message;
// if the system has no text for the code, or it does not fit the buffer, the number is given
// instead, as in "error 1234".
std::string lastError() {
    char text[256];
    DWORD code = GetLastError();
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) --n;
    return n > 0 ? std::string(text, n) : "error " + std::to_string(code);
}

// A dump holds every string of the heap. Its security descriptor keeps it
// private as a user's own profile folder is: a protected DACL (nothing
// inherited from the folder) that gives the process's user, SYSTEM and the
// Administrators full access and nobody else any. attributes() is null
// when the descriptor cannot be built: the file then takes what the folder
// gives, as any file would.
class PrivateFileSecurity {
  public:
    // The attributes point at descriptor_, which in turn points at acl_, all inside this object.
    // It must therefore stay alive and in place until the file has been created.
    PrivateFileSecurity() { ready_ = build(); }
    SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }

  private:
    bool build() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
        DWORD length = 0;
        // The call writes a TOKEN_USER followed by the SID its pointer refers to, both into user_,
        // so owner below is valid only as long as that buffer.
        const BOOL gotUser = GetTokenInformation(token, TokenUser, user_, sizeof user_, &length);
        CloseHandle(token);
        if (!gotUser) return false;
        PSID owner = reinterpret_cast<TOKEN_USER*>(user_)->User.Sid;
        DWORD systemLength = sizeof system_;
        DWORD adminsLength = sizeof admins_;
        if (!IsValidSid(owner) ||
            !CreateWellKnownSid(WinLocalSystemSid, nullptr, system_, &systemLength) ||
            !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_, &adminsLength)) {
            return false;
        }
        PSID sids[] = {owner, system_, admins_};
        DWORD aclLength = sizeof(ACL);
        // ACCESS_ALLOWED_ACE already includes the first DWORD of the SID, so this counts four
        // bytes too many per entry, which is harmless. With SIDs of 28, 12 and 16 bytes the sum is
        // 8 + 40 + 24 + 28 = 100.
        for (PSID sid : sids) aclLength += sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
        if (aclLength > sizeof acl_) return false;
        auto* acl = reinterpret_cast<PACL>(acl_);
        if (!InitializeAcl(acl, aclLength, ACL_REVISION)) return false;
        for (PSID sid : sids) {
            if (!AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid)) return false;
        }
        if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return false;
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
        return true;
    }

    // DWORD-aligned room for the token's user, two well-known SIDs and the ACL.
    alignas(DWORD) unsigned char user_[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
    alignas(DWORD) unsigned char system_[SECURITY_MAX_SID_SIZE] = {};
    alignas(DWORD) unsigned char admins_[SECURITY_MAX_SID_SIZE] = {};
    alignas(DWORD) unsigned char acl_[sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) +
                                                         SECURITY_MAX_SID_SIZE)] = {};
    SECURITY_DESCRIPTOR descriptor_ = {};
    SECURITY_ATTRIBUTES attributes_ = {};
    bool ready_ = false;
};
}  // namespace

// One open dump file. base, mapping and capacity stay empty until the first successful
// growMappedFile, and change together after that; a file that is only written by offset never gets
// a view.
struct MappedFile {
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE mapping = nullptr;
    std::uint8_t* base = nullptr;
    std::uint64_t capacity = 0;
};

// Returns null on failure with the kind in failure; error is filled only for OTHER. The caller
// owns the result and ends it with closeMappedFile.
MappedFile* createMappedFile(const char* name, std::string& error, CreateFailure& failure) {
    // Created exclusively (CREATE_NEW): an earlier dump is never overwritten,
    // and a symbolic link standing under the name is never followed.
    failure = CreateFailure::NONE;
    PrivateFileSecurity security;
    HANDLE handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                security.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // The code is saved first because the attribute query below may overwrite it; SetLastError
        // puts it back for lastError. The query reports on a link itself, not on its target, which
        // is how a link is told from an ordinary existing file.
        const DWORD code = GetLastError();
        const DWORD attributes = GetFileAttributesA(name);
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            failure = CreateFailure::SYMBOLIC_LINK;
        } else if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
            failure = CreateFailure::EXISTS;
        } else {
            SetLastError(code);
            failure = CreateFailure::OTHER;
            error = lastError();
        }
        return nullptr;
    }
    auto* file = new (std::nothrow) MappedFile;
    if (file == nullptr) {
        // The handle does not share deletion, so it has to be closed before the empty file can be
        // removed.
        CloseHandle(handle);
        DeleteFileA(name);
        failure = CreateFailure::OTHER;
        error = "out of memory";
        return nullptr;
    }
    file->file = handle;
    return file;
}

// A 32-bit process has no address space to set aside for a whole dump.
bool reserveMappingSpace(MappedFile* /*file*/, std::uint64_t /*bytes*/) {
    return false;
}

// Makes at least capacity bytes addressable and returns the start of the view, or null with error
// set. After a successful growth the old view is gone, so pointers into it must be recomputed from
// the returned base. A request no larger than the present capacity changes nothing.
std::uint8_t* growMappedFile(MappedFile* file, std::uint64_t capacity, std::string& error) {
    if (capacity <= file->capacity) return file->base;
    // Matters where size_t has 32 bits: a capacity of 4 GiB or more would be truncated by the
    // SIZE_T cast below.
    if (capacity > SIZE_MAX) {
        error = "the dump does not fit into the address space";
        return nullptr;
    }
    // A mapping cannot grow in place: map the bigger file afresh.
    HANDLE mapping =
        CreateFileMappingA(file->file, nullptr, PAGE_READWRITE, static_cast<DWORD>(capacity >> 32),
                           static_cast<DWORD>(capacity & 0xFFFFFFFFu), nullptr);
    if (mapping == nullptr) {
        error = lastError();
        return nullptr;
    }
    // The old view is still mapped here, so a failure leaves the file usable at its former
    // capacity. The price is that both views need address space for a moment.
    void* base = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(capacity));
    if (base == nullptr) {
        error = lastError();
        CloseHandle(mapping);
        return nullptr;
    }
    if (file->base != nullptr) UnmapViewOfFile(file->base);
    if (file->mapping != nullptr) CloseHandle(file->mapping);
    file->mapping = mapping;
    file->base = static_cast<std::uint8_t*>(base);
    file->capacity = capacity;
    return file->base;
}

// Writes the whole range or returns false, in which case earlier chunks may already be in the
// file.
bool writeFileAt(MappedFile* file, std::uint64_t offset, const void* data, std::size_t length,
                 std::string& error) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        // A handle opened without FILE_FLAG_OVERLAPPED writes synchronously at
        // the offset the OVERLAPPED structure names; the file pointer is not
        // used.
        OVERLAPPED at = {};
        // The 64-bit offset is split into two halves: 5 GiB, 0x140000000, becomes Offset
        // 0x40000000 and OffsetHigh 1.
        at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        // WriteFile counts in a DWORD, so large ranges go in pieces of at most 1 GiB: 2.5 GiB
        // takes 1, 1 and 0.5 when each write completes in full.
        const DWORD chunk = length > (1u << 30) ? (1u << 30) : static_cast<DWORD>(length);
        DWORD written = 0;
        if (!WriteFile(file->file, bytes, chunk, &written, &at)) {
            error = lastError();
            return false;
        }
        // Without this check a write that succeeds with no progress would repeat forever.
        if (written == 0) {
            error = "nothing could be written";
            return false;
        }
        bytes += written;
        offset += written;
        length -= written;
    }
    return true;
}

// Counterpart of writeFileAt with the same chunking. A short read continues where it stopped; on
// false the buffer may be partly filled.
bool readFileAt(MappedFile* file, std::uint64_t offset, void* data, std::size_t length,
                std::string& error) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    while (length > 0) {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD chunk = length > (1u << 30) ? (1u << 30) : static_cast<DWORD>(length);
        DWORD read = 0;
        if (!ReadFile(file->file, bytes, chunk, &read, &at)) {
            error = lastError();
            return false;
        }
        if (read == 0) {
            error = "the file ends early";
            return false;
        }
        bytes += read;
        offset += read;
        length -= read;
    }
    return true;
}

void releaseMappedPages(MappedFile*, std::uint64_t, std::uint64_t) {
    // The mapped view stays resident; the working set is the system's to trim.
}

// The pages arrive zeroed and the result is null on failure. Both hints are ignored here.
void* mapMemory(std::size_t size, bool /*touched*/, bool /*hugePages*/) {
    return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmapMemory(void* memory, std::size_t /*size*/) {
    // MEM_RELEASE requires a size of 0 and the exact address VirtualAlloc returned; it frees the
    // whole reservation, so part of a block cannot be given back.
    if (memory != nullptr) ::VirtualFree(memory, 0, MEM_RELEASE);
}

// Frees file whatever the outcome, so the pointer is dead afterwards even on false. The ok flag
// keeps the first error from being replaced by later ones.
bool closeMappedFile(MappedFile* file, std::uint64_t size, std::string& error) {
    bool ok = true;
    if (file->base != nullptr && !UnmapViewOfFile(file->base)) {
        error = lastError();
        ok = false;
    }
    if (file->mapping != nullptr) CloseHandle(file->mapping);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    // Growing the mapping extended the file to its full capacity; this cuts it back to the bytes
    // in use. Windows refuses to shorten a file past a mapped section, hence the unmapping and
    // closing above.
    if ((!SetFilePointerEx(file->file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file->file)) &&
        ok) {
        error = lastError();
        ok = false;
    }
    if (!CloseHandle(file->file) && ok) {
        error = lastError();
        ok = false;
    }
    delete file;
    return ok;
}

void removeFile(const char* name) {
    DeleteFileA(name);
}

// An empty path means the current directory. The path need not exist, since only its text is
// resolved.
bool absolutePath(const std::string& path, std::string& absolute) {
    char buffer[MAX_PATH + 1];
    const DWORD n =
        GetFullPathNameA(path.empty() ? "." : path.c_str(), sizeof buffer, buffer, nullptr);
    // On success n excludes the terminator; when the buffer is too small it is the size needed.
    // With 261 bytes, 260 characters still fit and anything from 261 up is refused.
    if (n == 0 || n >= sizeof buffer) return false;
    absolute.assign(buffer, n);
    return true;
}

bool checkDirectory(const char* path, std::string& reason) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        reason = lastError();
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        reason = "not a directory";
        return false;
    }
    // Whether the folder takes a new file is known only when one is made.
    return true;
}

struct LogFile {
    HANDLE file = INVALID_HANDLE_VALUE;
};

LogFile* openLogFile(const char* path, std::string& error) {
    // Append access without general write access makes each write land at the current end of the
    // file, even with other writers sharing it. OPEN_ALWAYS keeps what an existing log holds.
    HANDLE handle = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = lastError();
        return nullptr;
    }
    auto* file = new (std::nothrow) LogFile;
    if (file == nullptr) {
        CloseHandle(handle);
        error = "out of memory";
        return nullptr;
    }
    file->file = handle;
    return file;
}

// Failures are dropped silently, so a log that cannot be written does not disturb the caller; the
// rest of the text is then lost.
void appendToLog(LogFile* file, const char* data, std::size_t length) {
    while (length > 0) {
        DWORD written = 0;
        const DWORD chunk = length > 0x10000000u ? 0x10000000u : static_cast<DWORD>(length);
        if (!WriteFile(file->file, data, chunk, &written, nullptr) || written == 0) return;
        data += written;
        length -= written;
    }
}

void closeLogFile(LogFile* file) {
    if (file == nullptr) return;
    CloseHandle(file->file);
    delete file;
}

// Copies of the DLL are not looked for: one copy is refused a second load.
bool otherAgentCopyActive(const char* /*symbol*/, int (* /*own*/)()) {
    return false;
}

}  // namespace peldor::platform
