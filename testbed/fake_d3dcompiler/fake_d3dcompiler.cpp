// A fake d3dcompiler_47.dll: its D3DCompile records every call and answers from a script (fail
// with or without an error blob from a given call on, or succeed with canned bytes per target).
// Built twice: with D3DCompile, and without it (FAKE_D3DCOMPILER_NO_EXPORT), so that resolving
// the entry fails as on a broken installation. Its blobs count themselves.
#include <windows.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "testbed/fake_d3dcompiler/fake_d3dcompiler_control.h"

namespace {

// {8BA5FB08-5195-40E2-AC58-0D989C3A0102}: the blob interface.
constexpr GUID kBlobIid = {0x8BA5FB08, 0x5195, 0x40E2, {0xAC, 0x58, 0x0D, 0x98, 0x9C, 0x3A, 0x01, 0x02}};
constexpr GUID kUnknownIid = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Counts blobs built and not yet destroyed. Release runs outside the State lock, hence the
// interlocked updates. A new script does not reset it, so blobs from earlier scripts still count.
volatile LONG g_live_blobs = 0;

// The blob's table: IUnknown, then GetBufferPointer and GetBufferSize.
class FakeBlob {
 public:
  // Each blob owns its bytes, so a later SetScript cannot change one already handed out.
  explicit FakeBlob(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) { InterlockedIncrement(&g_live_blobs); }
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (std::memcmp(&iid, &kBlobIid, sizeof(GUID)) != 0 && std::memcmp(&iid, &kUnknownIid, sizeof(GUID)) != 0) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *out = this;
    return S_OK;
  }
  virtual ULONG STDMETHODCALLTYPE AddRef() { return InterlockedIncrement(&refs_); }
  // The result is kept in a local because no member may be read once the object has deleted
  // itself.
  virtual ULONG STDMETHODCALLTYPE Release() {
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) {
      InterlockedDecrement(&g_live_blobs);
      delete this;
    }
    return left;
  }
  virtual void* STDMETHODCALLTYPE GetBufferPointer() { return bytes_.data(); }
  virtual SIZE_T STDMETHODCALLTYPE GetBufferSize() { return bytes_.size(); }

 private:
  // Declared after the five interface methods so that their table slots stay where COM callers
  // expect them. Being private, it leaves Release as the way to destroy a blob.
  virtual ~FakeBlob() = default;
  // Starts at one: that is the reference D3DCompile hands to its caller, without a further AddRef.
  volatile LONG refs_ = 1;
  std::vector<unsigned char> bytes_;
};

// The lock guards every other field. The strings and vectors hold copies of what the script points
// to, so the pointers left in script are not followed after SetScript returns.
struct State {
  std::mutex lock;
  qvnfake::FakeCompileScript script;
  std::string error_text;
  // Keeps null apart from an empty text: "" still yields an error blob, of zero bytes, while null
  // yields none.
  bool has_error_text = false;
  std::vector<unsigned char> program;
  std::vector<unsigned char> root_signature;
  std::vector<qvnfake::FakeCompileCall> calls;
  int32_t calls_since_script = 0;
};

State& GetState() {
  static State state;
  return state;
}

// Needs size to be at least 1. Longer text is cut, so a 16-byte target keeps 15 characters;
// strncpy alone would leave it unterminated. Null becomes an empty string.
void CopyText(char* out, size_t size, const char* text) {
  out[0] = '\0';
  if (text != nullptr) {
    std::strncpy(out, text, size - 1);
    out[size - 1] = '\0';
  }
}

}  // namespace

// A null script restores the defaults, under which valid calls succeed with empty blobs. Records
// and the call index restart together.
extern "C" __declspec(dllexport) void FakeD3DCompiler_SetScript(const qvnfake::FakeCompileScript* script) {
  State& s = GetState();
  std::lock_guard<std::mutex> hold(s.lock);
  s.script = script != nullptr ? *script : qvnfake::FakeCompileScript{};
  s.has_error_text = s.script.error_text != nullptr;
  s.error_text = s.has_error_text ? s.script.error_text : "";
  const auto* p = static_cast<const unsigned char*>(s.script.program);
  // A null pointer gives an empty range whatever program_size says.
  s.program.assign(p, p + (p != nullptr ? s.script.program_size : 0));
  const auto* r = static_cast<const unsigned char*>(s.script.root_signature);
  s.root_signature.assign(r, r + (r != nullptr ? s.script.root_signature_size : 0));
  s.calls.clear();
  s.calls_since_script = 0;
}

extern "C" __declspec(dllexport) int32_t FakeD3DCompiler_CallCount() {
  State& s = GetState();
  std::lock_guard<std::mutex> hold(s.lock);
  return static_cast<int32_t>(s.calls.size());
}

// Index 0 is the first call since the last SetScript. When it returns false, *call is left
// untouched.
extern "C" __declspec(dllexport) bool FakeD3DCompiler_GetCall(int32_t index, qvnfake::FakeCompileCall* call) {
  State& s = GetState();
  std::lock_guard<std::mutex> hold(s.lock);
  if (index < 0 || static_cast<size_t>(index) >= s.calls.size() || call == nullptr) return false;
  *call = s.calls[index];
  return true;
}

extern "C" __declspec(dllexport) int32_t FakeD3DCompiler_LiveBlobs() { return g_live_blobs; }

#ifndef FAKE_D3DCOMPILER_NO_EXPORT
// The lock is held for the whole call, so concurrent compiles run one at a time and each call's
// index matches its position in the records.
extern "C" __declspec(dllexport) HRESULT WINAPI D3DCompile(const void* source, SIZE_T length, const char* source_name,
                                                           const void* defines, void* include, const char* entry_point,
                                                           const char* target, UINT flags1, UINT flags2, void** code,
                                                           void** errors) {
  State& s = GetState();
  std::lock_guard<std::mutex> hold(s.lock);
  if (code != nullptr) *code = nullptr;
  if (errors != nullptr) *errors = nullptr;
  qvnfake::FakeCompileCall call{};
  CopyText(call.source_name, sizeof(call.source_name), source_name);
  CopyText(call.entry_point, sizeof(call.entry_point), entry_point);
  CopyText(call.target, sizeof(call.target), target);
  call.source_length = length;
  call.flags1 = flags1;
  call.flags2 = flags2;
  call.defines_null = defines == nullptr;
  call.include_null = include == nullptr;
  // Refused calls use up an index too. With fail_from_call = 2, indices 0 and 1 pass this test and
  // 2 onwards fail; a scripted failure wins over the null-argument check below.
  const int32_t index = s.calls_since_script++;
  HRESULT result = S_OK;
  if (s.script.fail_from_call >= 0 && index >= s.script.fail_from_call) {
    result = s.script.fail_result;
    // The blob holds the text without a terminator: "abc" gives 3 bytes.
    if (s.has_error_text && errors != nullptr) {
      *errors = new FakeBlob(std::vector<unsigned char>(s.error_text.begin(), s.error_text.end()));
    }
  } else if (code == nullptr || source == nullptr) {
    result = E_INVALIDARG;
  } else {
    // Only this exact target selects the root signature; any other, null included, gets the
    // program bytes.
    const bool root = target != nullptr && std::strcmp(target, "rootsig_1_0") == 0;
    *code = new FakeBlob(root ? s.root_signature : s.program);
  }
  call.result = result;
  s.calls.push_back(call);
  return result;
}
#endif

// With QVN_FAKE_D3DCOMPILER_MARKER set, every load of this module creates that file: a test
// proves with it that a copy was (or was never) loaded.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"QVN_FAKE_D3DCOMPILER_MARKER", path, MAX_PATH);
    // Zero means unset or empty. For a path that does not fit, the call returns the size needed,
    // so the upper bound skips it.
    if (n > 0 && n < MAX_PATH) {
      HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
  }
  // The load succeeds even if the marker could not be created.
  return TRUE;
}
