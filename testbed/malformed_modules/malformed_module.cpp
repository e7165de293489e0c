// A module exporting the four NGX Direct3D 12 entry names, whose export tables are broken after
// link (patch_exports.py). Nothing here is ever meant to be called: the entries only give the
// export table something to point at.
extern "C" {
__declspec(dllexport) int NVSDK_NGX_D3D12_CreateFeature() { return 1; }
__declspec(dllexport) int NVSDK_NGX_D3D12_EvaluateFeature() { return 2; }
__declspec(dllexport) int NVSDK_NGX_D3D12_EvaluateFeature_C() { return 3; }
__declspec(dllexport) int NVSDK_NGX_D3D12_ReleaseFeature() { return 4; }
}
