// A stand-in for a Vulkan NGX provider module: the five initialisation variants, the feature
// lifecycle and the parameter lifecycle, each counting its calls, setting a fixed last-error
// value and returning a fixed result. Each variant's .def file decides which are exported, which
// are forwarded into another module, and under which names.
#include <windows.h>

#include <atomic>

#include "platform/ngx_abi.h"

namespace {

std::atomic<int> g_calls[13];

NVSDK_NGX_Result Called(int entry, DWORD error, NVSDK_NGX_Result result) {
  g_calls[entry].fetch_add(1);
  SetLastError(error);
  return result;
}

}  // namespace

extern "C" {

#define QVN_FAKE_VK(name, index, ...)                                   \
  __attribute__((noinline)) NVSDK_NGX_Result name(__VA_ARGS__) {          \
    return Called(index, 100 + index, static_cast<NVSDK_NGX_Result>(index == 7 ? 0xBAD00004 : 1)); \
  }

QVN_FAKE_VK(FakeVkInit, 0, unsigned long long, const wchar_t*, VkInstance, VkPhysicalDevice, VkDevice,
            PFN_NVSDK_NGX_vkGetInstanceProcAddr, PFN_NVSDK_NGX_vkGetDeviceProcAddr, const NVSDK_NGX_FeatureCommonInfo*,
            NVSDK_NGX_Version)
QVN_FAKE_VK(FakeVkInitExt, 1, unsigned long long, const wchar_t*, VkInstance, VkPhysicalDevice, VkDevice,
            NVSDK_NGX_Version, const void*)
QVN_FAKE_VK(FakeVkInitExt2, 2, unsigned long long, const wchar_t*, VkInstance, VkPhysicalDevice, VkDevice,
            PFN_NVSDK_NGX_vkGetInstanceProcAddr, PFN_NVSDK_NGX_vkGetDeviceProcAddr, NVSDK_NGX_Version, const void*)
QVN_FAKE_VK(FakeVkInitProjectId, 3, const char*, NVSDK_NGX_EngineType, const char*, const wchar_t*, VkInstance,
            VkPhysicalDevice, VkDevice, PFN_NVSDK_NGX_vkGetInstanceProcAddr, PFN_NVSDK_NGX_vkGetDeviceProcAddr,
            const NVSDK_NGX_FeatureCommonInfo*, NVSDK_NGX_Version)
QVN_FAKE_VK(FakeVkInitProjectIdExt, 4, const char*, NVSDK_NGX_EngineType, const char*, const wchar_t*, VkInstance,
            VkPhysicalDevice, VkDevice, PFN_NVSDK_NGX_vkGetInstanceProcAddr, PFN_NVSDK_NGX_vkGetDeviceProcAddr,
            NVSDK_NGX_Version, const void*)
QVN_FAKE_VK(FakeVkCreateFeature, 5, VkCommandBuffer, NVSDK_NGX_Feature, NVSDK_NGX_Parameter*, NVSDK_NGX_Handle**)
QVN_FAKE_VK(FakeVkCreateFeature1, 6, VkDevice, VkCommandBuffer, NVSDK_NGX_Feature, NVSDK_NGX_Parameter*,
            NVSDK_NGX_Handle**)
QVN_FAKE_VK(FakeVkEvaluateFeature, 7, VkCommandBuffer, const NVSDK_NGX_Handle*, const NVSDK_NGX_Parameter*,
            PFN_NVSDK_NGX_ProgressCallback)
QVN_FAKE_VK(FakeVkEvaluateFeatureC, 8, VkCommandBuffer, const NVSDK_NGX_Handle*, const NVSDK_NGX_Parameter*,
            PFN_NVSDK_NGX_ProgressCallback_C)
QVN_FAKE_VK(FakeVkReleaseFeature, 9, NVSDK_NGX_Handle*)
QVN_FAKE_VK(FakeVkGetCapabilityParameters, 10, NVSDK_NGX_Parameter**)
QVN_FAKE_VK(FakeVkAllocateParameters, 11, NVSDK_NGX_Parameter**)
QVN_FAKE_VK(FakeVkDestroyParameters, 12, NVSDK_NGX_Parameter*)

#undef QVN_FAKE_VK

int FakeVkNgx_CallCount(int entry) { return entry >= 0 && entry < 13 ? g_calls[entry].load() : -1; }

}  // extern "C"
