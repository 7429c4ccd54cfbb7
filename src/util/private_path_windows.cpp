/*
 * Windows versions of the private-path helpers. Both build a security descriptor from an SDDL
 * string that names the process user and SYSTEM. MakePrivateDir passes that descriptor to
 * CreateDirectoryW. RestrictToOwner instead applies the descriptor's DACL to an existing path as a
 * protected DACL through SetNamedSecurityInfoW.
 */
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "util/format.h"
#include "util/private_path.h"
#include "util/win32.h"

namespace util {

namespace {

using win32::SystemMessage;
using win32::Wide;

// The security descriptor of a private path: full control for the user the
// process runs as and for SYSTEM, for the path and everything made in it,
// and no entries inherited from the parent.
class PrivateDescriptor {
 public:
  PrivateDescriptor() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    // This first call, with no buffer, only learns the size needed for the TOKEN_USER data.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    if (GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      LPWSTR sid = nullptr;
      if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
        // "D:P" is a protected DACL; each entry grants FA (full access) with OICI, so files and
        // subdirectories inherit it: one entry for the user's SID, one for SY (SYSTEM).
        const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")(A;OICI;FA;;;SY)";
        // The SID string came from ConvertSidToStringSidW and is released once it has been copied
        // into sddl.
        LocalFree(sid);
        // On any failure sd_ stays null, and callers check get() or dacl() for that.
        ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr);
      }
    }
    CloseHandle(token);
  }
  ~PrivateDescriptor() { LocalFree(sd_); }
  // Copying is deleted so that sd_ is freed by exactly one destructor.
  PrivateDescriptor(const PrivateDescriptor&) = delete;
  PrivateDescriptor& operator=(const PrivateDescriptor&) = delete;

  PSECURITY_DESCRIPTOR get() const { return sd_; }
  PACL dacl() const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    if (sd_) GetSecurityDescriptorDacl(sd_, &present, &acl, &defaulted);
    // Returns null when there is no descriptor or it has no DACL; RestrictToOwner treats that as
    // an error.
    return present ? acl : nullptr;
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

}  // namespace

Result<bool> MakePrivateDir(const std::string& dir) {
  PrivateDescriptor sd;
  if (!sd.get()) return Errorf("mkdir %s: %s", dir, SystemMessage(GetLastError()));
  // FALSE: child processes do not inherit the handle.
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  if (CreateDirectoryW(Wide(dir).c_str(), &sa)) return true;
  const DWORD err = GetLastError();
  // An existing directory is returned as false with its access list left untouched.
  if (err == ERROR_ALREADY_EXISTS) {
    const DWORD attrs = GetFileAttributesW(Wide(dir).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return false;
    return Errorf("mkdir %s: not a directory", dir);
  }
  return Errorf("mkdir %s: %s", dir, SystemMessage(err));
}

Error RestrictToOwner(const std::string& path) {
  PrivateDescriptor sd;
  PACL acl = sd.dacl();
  if (!acl) return Errorf("restricting %s: %s", path, SystemMessage(GetLastError()));
  // The string is kept in a named variable because SetNamedSecurityInfoW takes a non-const
  // pointer.
  std::wstring wide = Wide(path);
  const DWORD err = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, acl, nullptr);
  if (err != ERROR_SUCCESS) return Errorf("restricting %s: %s", path, SystemMessage(err));
  return {};
}

}  // namespace util
