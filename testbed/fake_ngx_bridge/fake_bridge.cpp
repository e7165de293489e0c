// A stand-in for the bridge module quorvane-nvngx.dll: the six exports the add-on calls to
// initialise a feature-18 runtime, bind its feature entries and forward feature calls to them.
// Failure switches come from "<its path>.script.txt", one "name=value" per line:
//   init=<u32>       QvnCallNgxD3D12InitExt returns this without calling the runtime
//   configure=<u32>  QvnConfigureNgxD3D12FeatureExports returns this (entries left unbound unless 1)
//   populate=<u32>   QvnCallNgxD3D12PopulateParameters returns this without calling the runtime
// Every call is recorded to "<its path>.record.txt".
#include <windows.h>

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/ngx_abi.h"
#include "testbed/common/record_file.h"

namespace {

// Loading the module sets the record path and reads the switches into globals, which the exports
// then consult on each call. The init, configure and populate exports use a scripted result when
// there is one; otherwise init and populate call the function pointer they are given, and
// configure checks its three pointers. A configure result of 1 stores those pointers, and the
// create, evaluate and release exports forward through them, so configure has to come first.
testbed::RecordFile g_record;
// Separate flags are needed because 0 is a valid scripted result: "configure=0" forces a refusal,
// while no configure line means normal behaviour.
bool g_has_init = false, g_has_configure = false, g_has_populate = false;
uint32_t g_init = 0, g_configure = 0, g_populate = 0;
// Null until a configure call yields 1; each forwarding export tests its own pointer before using
// it.
PFN_NVSDK_NGX_D3D12_CreateFeature g_create = nullptr;
PFN_NVSDK_NGX_D3D12_EvaluateFeature g_evaluate = nullptr;
PFN_NVSDK_NGX_D3D12_ReleaseFeature g_release = nullptr;

// Accepts decimal or 0x-prefixed hex and returns false for empty text, a sign, trailing characters
// or a value above 32 bits. "0x10" gives 16, and "0x" alone fails because the x is left over after
// the decimal 0.
bool ParseU32(std::string_view text, uint32_t* out) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // std::from_chars does not accept a 0x prefix, even in base 16.
    text.remove_prefix(2);
    base = 16;
  }
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  return error == std::errc() && end == text.data() + text.size();
}

// A file that cannot be opened leaves every switch unset and writes no "switches" record. Unknown
// names and unparsable values are skipped, and the last valid line for a name wins.
void ReadSwitches(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  std::string text;
  char buffer[1024];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) text.append(buffer, read);
  CloseHandle(file);
  std::string_view rest = text;
  while (!rest.empty()) {
    // A semicolon also ends an entry, so "init=1;populate=2" sets both. CRLF yields an extra empty
    // entry, which the missing '=' check drops.
    const size_t end = rest.find_first_of("\r\n;");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    uint32_t value = 0;
    if (!ParseU32(line.substr(eq + 1), &value)) continue;
    if (key == "init") g_has_init = true, g_init = value;
    if (key == "configure") g_has_configure = true, g_configure = value;
    if (key == "populate") g_has_populate = true, g_populate = value;
  }
  g_record.Write("switches init=%d configure=%d populate=%d", g_has_init, g_has_configure, g_has_populate);
}

}  // namespace

extern "C" {

NVSDK_NGX_Result QvnCallNgxD3D12InitExt(PFN_NVSDK_NGX_D3D12_Init_Ext init_ext, unsigned long long app_id,
                                        const wchar_t* data_path, ID3D12Device* device, NVSDK_NGX_Version version,
                                        const NVSDK_NGX_Parameter* feature_info) {
  // With a scripted result init_ext is never dereferenced.
  const uint32_t result = g_has_init ? g_init : init_ext(app_id, data_path, device, version, feature_info);
  g_record.Write("init app=0x%llX device=%p version=0x%X result=0x%08X", app_id, static_cast<void*>(device),
                 static_cast<unsigned>(version), result);
  return static_cast<NVSDK_NGX_Result>(result);
}

uint32_t QvnConfigureNgxD3D12FeatureExports(PFN_NVSDK_NGX_D3D12_CreateFeature create,
                                            PFN_NVSDK_NGX_D3D12_EvaluateFeature evaluate,
                                            PFN_NVSDK_NGX_D3D12_ReleaseFeature release) {
  // A scripted 1 stores the pointers unchecked, so a null one makes its forwarding export return
  // FAIL_NotInitialized. Any result other than 1 leaves earlier bindings as they were.
  const uint32_t result = g_has_configure ? g_configure : (create && evaluate && release ? 1u : 0u);
  if (result == 1) {
    g_create = create;
    g_evaluate = evaluate;
    g_release = release;
  }
  g_record.Write("configure create=%p evaluate=%p release=%p result=%u", reinterpret_cast<void*>(create),
                 reinterpret_cast<void*>(evaluate), reinterpret_cast<void*>(release), result);
  return result;
}

NVSDK_NGX_Result QvnCallNgxD3D12PopulateParameters(PFN_NVSDK_NGX_D3D12_PopulateParameters_Impl populate,
                                                   NVSDK_NGX_Parameter* parameters) {
  const uint32_t result = g_has_populate ? g_populate : populate(parameters);
  g_record.Write("populate params=%p result=0x%08X", static_cast<void*>(parameters), result);
  return static_cast<NVSDK_NGX_Result>(result);
}

NVSDK_NGX_Result QvnCallNgxD3D12CreateFeature(ID3D12GraphicsCommandList* list, NVSDK_NGX_Feature feature,
                                              NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** out_handle) {
  if (g_create == nullptr) return NVSDK_NGX_Result_FAIL_NotInitialized;
  return g_create(list, feature, parameters, out_handle);
}

NVSDK_NGX_Result QvnCallNgxD3D12EvaluateFeature(ID3D12GraphicsCommandList* list, const NVSDK_NGX_Handle* handle,
                                                const NVSDK_NGX_Parameter* parameters,
                                                PFN_NVSDK_NGX_ProgressCallback callback) {
  if (g_evaluate == nullptr) return NVSDK_NGX_Result_FAIL_NotInitialized;
  return g_evaluate(list, handle, parameters, callback);
}

NVSDK_NGX_Result QvnCallNgxD3D12ReleaseFeature(NVSDK_NGX_Handle* handle) {
  if (g_release == nullptr) return NVSDK_NGX_Result_FAIL_NotInitialized;
  return g_release(handle);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(instance, path, MAX_PATH);
    // GetModuleFileNameW returns the buffer size when it truncates, so a cut-off path is dropped
    // instead of used.
    const std::wstring self(path, n < MAX_PATH ? n : 0);
    // The path must be set before ReadSwitches, which writes to the record itself.
    g_record.SetPath((self + L".record.txt").c_str());
    g_record.Write("load name=quorvane-nvngx.dll");
    ReadSwitches(self + L".script.txt");
  }
  return TRUE;
}

}  // extern "C"
