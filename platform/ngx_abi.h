// Declarations of NVIDIA's NGX interface (API version 0x15) as the add-on and the test world
// use it: result codes, feature ids, the feature handle, the small structures the entry points
// take, the entry-point signatures and the C++ parameter interface `NVSDK_NGX_Parameter`.
//
// These are our own declarations, written from the interface's published ABI facts. They are
// platform-neutral: the Direct3D and Vulkan types appear only as incomplete types, so this header
// compiles natively and with mingw, before or after the system headers.
//
// Rules that keep the declarations ABI-correct under mingw g++:
// - every NGX enum is 32 bits; `NVSDK_NGX_Result` is returned in EAX;
// - the parameter interface has no virtual destructor (g++ would add two slots) and no data;
// - the real interface overloads `Set` and `Get`, and the runtime that implements it was built
//   by MSVC, which lays same-named overloads out in reverse declaration order. g++ would lay the
//   same overloads out in declaration order, so here every slot has a name of its own and the
//   methods are declared in the runtime's slot order. Non-virtual `Set`/`Get` overloads forward
//   to them, so calling code reads as it would against the real interface.
#pragma once

#include <cstddef>
#include <cstdint>

// Outside types, used by pointer only.
struct ID3D11Device;
struct ID3D11DeviceContext;
// This type and ID3D12Resource must stay distinct, because the Set and Get overloads of
// NVSDK_NGX_Parameter choose between slots 2 and 1 by the pointer type alone.
struct ID3D11Resource;
struct ID3D12Device;
// Direct3D 12 records feature creation and evaluation into this list; the matching argument is an
// ID3D11DeviceContext in the Direct3D 11 signatures and a VkCommandBuffer in the Vulkan ones.
struct ID3D12GraphicsCommandList;
struct ID3D12Resource;
// Names the adapter in the two Direct3D GetFeatureRequirements signatures; the Vulkan one takes an
// instance and a physical device instead.
struct IDXGIAdapter;

// Vulkan handles as the Vulkan headers define them on 64-bit targets (identical redeclarations).
typedef struct VkInstance_T* VkInstance;
// C++ accepts a repeated typedef only if it names the same type, so the struct tag with its _T
// suffix has to match the Vulkan headers exactly.
typedef struct VkPhysicalDevice_T* VkPhysicalDevice;
typedef struct VkDevice_T* VkDevice;
typedef struct VkCommandBuffer_T* VkCommandBuffer;
// Images, image views and buffers are non-dispatchable handles, which the Vulkan headers define as
// pointers only on 64-bit targets. On a 32-bit target they are 64-bit integers there, and these
// three typedefs would clash with them.
typedef struct VkImage_T* VkImage;
typedef struct VkImageView_T* VkImageView;
typedef struct VkBuffer_T* VkBuffer;
// Only pointers to this type appear below, so a caller that reads the returned elements, or steps
// through them, needs the full definition from the Vulkan headers.
struct VkExtensionProperties;

// ---------------------------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------------------------

enum NVSDK_NGX_Result : uint32_t {
  // Success is 1 and every failure code is nonzero too, so a result has to be compared with this
  // value. A plain truth test would accept 0xBAD00005 as well.
  NVSDK_NGX_Result_Success = 0x1,
  // Base of the failure codes: the upper 12 bits are 0xBAD in each of them and the low bits tell
  // them apart. Masking with 0xFFF00000 turns 0xBAD00007 into 0xBAD00000 and Success into 0. The
  // top bit is set, so the values need the unsigned underlying type; held in a signed 32-bit int
  // they would be negative.
  NVSDK_NGX_Result_Fail = 0xBAD00000,
  NVSDK_NGX_Result_FAIL_FeatureNotSupported = 0xBAD00001,
  NVSDK_NGX_Result_FAIL_PlatformError = 0xBAD00002,
  NVSDK_NGX_Result_FAIL_FeatureAlreadyExists = 0xBAD00003,
  NVSDK_NGX_Result_FAIL_FeatureNotFound = 0xBAD00004,
  NVSDK_NGX_Result_FAIL_InvalidParameter = 0xBAD00005,
  NVSDK_NGX_Result_FAIL_ScratchBufferTooSmall = 0xBAD00006,
  NVSDK_NGX_Result_FAIL_NotInitialized = 0xBAD00007,
  NVSDK_NGX_Result_FAIL_UnsupportedInputFormat = 0xBAD00008,
  NVSDK_NGX_Result_FAIL_RWFlagMissing = 0xBAD00009,
  NVSDK_NGX_Result_FAIL_MissingInput = 0xBAD0000A,
  NVSDK_NGX_Result_FAIL_UnableToInitializeFeature = 0xBAD0000B,
  NVSDK_NGX_Result_FAIL_OutOfDate = 0xBAD0000C,
  NVSDK_NGX_Result_FAIL_OutOfGPUMemory = 0xBAD0000D,
  NVSDK_NGX_Result_FAIL_UnsupportedFormat = 0xBAD0000E,
  NVSDK_NGX_Result_FAIL_UnableToWriteToAppDataPath = 0xBAD0000F,
  // The codes count in hexadecimal, so 0x0F is followed by 0x10: this is Fail + 16, not Fail + 10.
  NVSDK_NGX_Result_FAIL_UnsupportedParameter = 0xBAD00010,
  NVSDK_NGX_Result_FAIL_Denied = 0xBAD00011,
  NVSDK_NGX_Result_FAIL_NotImplemented = 0xBAD00012,
};

// Feature ids. Feature 18 is not part of the published enumeration (it ends at Count = 17); the
// add-on's own neural feature uses it, so it has a name here.
enum NVSDK_NGX_Feature : int32_t {
  // A zero-initialised feature id has this value, so a forgotten assignment shows up as feature 0
  // and not as SuperSampling, which is 1.
  NVSDK_NGX_Feature_Reserved0 = 0,
  NVSDK_NGX_Feature_SuperSampling = 1,
  NVSDK_NGX_Feature_InPainting = 2,
  NVSDK_NGX_Feature_ImageSuperResolution = 3,
  NVSDK_NGX_Feature_SlowMotion = 4,
  NVSDK_NGX_Feature_VideoSuperResolution = 5,
  NVSDK_NGX_Feature_Reserved1 = 6,
  NVSDK_NGX_Feature_Reserved2 = 7,
  NVSDK_NGX_Feature_Reserved3 = 8,
  NVSDK_NGX_Feature_ImageSignalProcessing = 9,
  NVSDK_NGX_Feature_DeepResolve = 10,
  NVSDK_NGX_Feature_FrameGeneration = 11,
  NVSDK_NGX_Feature_DeepDVC = 12,
  NVSDK_NGX_Feature_RayReconstruction = 13,
  NVSDK_NGX_Feature_Reserved14 = 14,
  NVSDK_NGX_Feature_Reserved15 = 15,
  NVSDK_NGX_Feature_Reserved16 = 16,
  // One past the last consecutive id, 16. A check of the form "id < Count" therefore turns away
  // feature 18 as well as the high reserved ids below.
  NVSDK_NGX_Feature_Count = 17,
  NVSDK_NGX_Feature_Reserved_SDK = 32764,
  NVSDK_NGX_Feature_Reserved_Core = 32765,
  NVSDK_NGX_Feature_Reserved_Unknown = 32766,
};
// The cast is well defined because the enum has a fixed underlying type, so each int32_t value is
// a valid value of it, listed or not. A switch or table that covers just the enumerators does not
// cover this id.
constexpr NVSDK_NGX_Feature kNgxFeatureNeural18 = static_cast<NVSDK_NGX_Feature>(18);

// The position of this argument differs between the forms of Init: in Direct3D the application
// form takes it fifth, after the feature info, and the runtime form takes it fourth, directly
// after the device. Calling one form through the other's signature would put the version where a
// pointer is expected, or the reverse.
enum NVSDK_NGX_Version : uint32_t { NVSDK_NGX_Version_API = 0x15 };

// Travels with a project id and an engine version string, either as an argument of the
// Init_with_ProjectID signatures or inside NVSDK_NGX_ProjectIdDescription.
enum NVSDK_NGX_EngineType : uint32_t {
  NVSDK_NGX_ENGINE_TYPE_CUSTOM = 0,
  NVSDK_NGX_ENGINE_TYPE_UNREAL = 1,
  NVSDK_NGX_ENGINE_TYPE_UNITY = 2,
  NVSDK_NGX_ENGINE_TYPE_OMNIVERSE = 3,
};

// Used in two places: as the threshold in NVSDK_NGX_LoggingInfo and as the level of a single
// message handed to the log callback.
enum NVSDK_NGX_Logging_Level : uint32_t {
  NVSDK_NGX_LOGGING_LEVEL_OFF = 0,
  NVSDK_NGX_LOGGING_LEVEL_ON = 1,
  NVSDK_NGX_LOGGING_LEVEL_VERBOSE = 2,
};

// The int under "DLSS.Feature.Create.Flags".
enum NVSDK_NGX_DLSS_Feature_Flags : uint32_t {
  // The values are single bits to be combined with OR: IsHDR, MVLowRes and DepthInverted together
  // give 1 + 2 + 8 = 11. The underlying type is unsigned, so an enumerator or an OR of several,
  // passed straight to NVSDK_NGX_Parameter::Set, picks the unsigned overload (slot 4). Cast to int
  // first to store it through SetI.
  NVSDK_NGX_DLSS_Feature_Flags_None = 0,
  NVSDK_NGX_DLSS_Feature_Flags_IsHDR = 1,
  NVSDK_NGX_DLSS_Feature_Flags_MVLowRes = 2,
  NVSDK_NGX_DLSS_Feature_Flags_MVJittered = 4,
  NVSDK_NGX_DLSS_Feature_Flags_DepthInverted = 8,
  // Keeps bit 4 occupied, so the next flag is 32 and not 16.
  NVSDK_NGX_DLSS_Feature_Flags_Reserved_0 = 16,
  NVSDK_NGX_DLSS_Feature_Flags_DoSharpening = 32,
  NVSDK_NGX_DLSS_Feature_Flags_AutoExposure = 64,
  NVSDK_NGX_DLSS_Feature_Flags_AlphaUpscaling = 128,
  // Bit 31, which a positive int cannot hold: after conversion to int the whole value is negative.
  // Test it with a mask and not with a comparison against zero.
  NVSDK_NGX_DLSS_Feature_Flags_IsInvalid = 0x80000000,
};

// "PerfQualityValue".
enum NVSDK_NGX_PerfQuality_Value : int32_t {
  // Zero is a real mode here, so a zeroed value asks for MaxPerf and cannot stand for "not set".
  // The underlying type is signed, so passing an enumerator to NVSDK_NGX_Parameter::Set picks the
  // int overload (slot 3).
  NVSDK_NGX_PerfQuality_Value_MaxPerf = 0,
  NVSDK_NGX_PerfQuality_Value_Balanced = 1,
  NVSDK_NGX_PerfQuality_Value_MaxQuality = 2,
  // The numbers are not a quality scale: UltraPerformance is 3, above MaxQuality at 2. Compare
  // modes for equality, not with less-than or greater-than.
  NVSDK_NGX_PerfQuality_Value_UltraPerformance = 3,
  NVSDK_NGX_PerfQuality_Value_UltraQuality = 4,
  NVSDK_NGX_PerfQuality_Value_DLAA = 5,
};

// Tag of the union in NVSDK_NGX_Resource_VK: it tells the reader which of the two descriptions was
// filled in.
enum NVSDK_NGX_Resource_VK_Type : uint32_t {
  // Being zero, this is also the tag of a zeroed NVSDK_NGX_Resource_VK, which then reads as an
  // image view with null handles. A buffer needs its tag set explicitly.
  NVSDK_NGX_RESOURCE_VK_TYPE_VK_IMAGEVIEW = 0,
  NVSDK_NGX_RESOURCE_VK_TYPE_VK_BUFFER = 1,
};

// ---------------------------------------------------------------------------------------------
// Structures
// ---------------------------------------------------------------------------------------------

// A feature instance; the runtime creates it and hands it out through NVSDK_NGX_Handle**.
struct NVSDK_NGX_Handle {
  // CreateFeature writes a pointer to the handle, and that pointer, not this number, is what
  // EvaluateFeature and ReleaseFeature take. Evaluation gets it as const and release as non-const.
  unsigned int Id;
};

using PFN_NVSDK_NGX_AppLogCallback = void (*)(const char* message, NVSDK_NGX_Logging_Level level,
                                              NVSDK_NGX_Feature source);

// A pointer and a count, 16 bytes with the padding after Length. The structure holds no strings
// itself, so the array and the strings it points to must outlive its use.
struct NVSDK_NGX_PathListInfo {
  // Points to an array of Length pointers, each to a wide string. wchar_t is 16 bits wide on
  // Windows and usually 32 bits in a native Linux build, which changes the strings but not this
  // layout, since only a pointer is stored.
  const wchar_t* const* Path;
  // Counts paths, not characters or bytes.
  uint32_t Length;
};

// Takes 16 bytes: 8 for the callback, 4 for the level, 1 for the bool and 3 of padding.
struct NVSDK_NGX_LoggingInfo {
  PFN_NVSDK_NGX_AppLogCallback LoggingCallback;
  NVSDK_NGX_Logging_Level MinimumLoggingLevel;
  bool DisableOtherLoggingSinks;
};

// Made of 16 + 8 + 16 = 40 bytes. The application forms of Init and the discovery info refer to it
// by pointer; the runtime forms of the Direct3D Init have no such argument.
struct NVSDK_NGX_FeatureCommonInfo {
  NVSDK_NGX_PathListInfo PathListInfo;
  // Has no type in this header. It must keep its place even when it goes unused, because it puts
  // LoggingInfo at offset 24.
  void* InternalData;
  NVSDK_NGX_LoggingInfo LoggingInfo;
};

// Holds the same three values, in the same order, as the leading arguments of the
// Init_with_ProjectID signatures. These strings are narrow, while the data path that goes with
// them is wide.
struct NVSDK_NGX_ProjectIdDescription {
  const char* ProjectId;
  NVSDK_NGX_EngineType EngineType;
  const char* EngineVersion;
};

// A tagged union, 32 bytes: the tag, 4 bytes of padding, then 24 bytes for the larger union
// member. UpdateFeature takes it by pointer, while NVSDK_NGX_FeatureDiscoveryInfo holds it by
// value.
struct NVSDK_NGX_Application_Identifier {
  // Tells which member of v is valid. It is a plain 32-bit number, so the compiler cannot check
  // that it agrees with the member that was written.
  uint32_t IdentifierType;
  // The two members share their first 8 bytes, so ApplicationId lies on top of
  // ProjectDesc.ProjectId. Reading the wrong member would take an application number for a string
  // pointer.
  union {
    NVSDK_NGX_ProjectIdDescription ProjectDesc;
    unsigned long long ApplicationId;
  } v;
};

// The question put to the requirement queries: which feature, for which application, with which
// version. Its 56 bytes are 4 + 4 + 32 + 8 + 8, with the identifier embedded and the path and
// feature info only pointed to.
struct NVSDK_NGX_FeatureDiscoveryInfo {
  NVSDK_NGX_Version SDKVersion;
  NVSDK_NGX_Feature FeatureID;
  NVSDK_NGX_Application_Identifier Identifier;
  const wchar_t* ApplicationDataPath;
  const NVSDK_NGX_FeatureCommonInfo* FeatureInfo;
};

// The caller provides this structure and the GetFeatureRequirements entries receive its address.
// The members add up to 4 + 4 + 255 = 263 bytes, which the 4-byte alignment rounds up to 264.
struct NVSDK_NGX_FeatureRequirement {
  // Separate from the NVSDK_NGX_Result that the query returns: the result tells whether the query
  // worked, and this field carries its answer. Look at the result first.
  uint32_t FeatureSupported;
  uint32_t MinHWArchitecture;
  // The text is stored in the structure itself, with room for 254 characters and a terminator.
  // Whoever fills it has to keep within that length.
  char MinOSVersion[255];
};

// The subresource range of a Vulkan image view, laid out as VkImageSubresourceRange.
struct NVSDK_NGX_ImageSubresourceRange_VK {
  // Five 32-bit fields make 20 bytes, so the range fills offsets 16 to 35 of
  // NVSDK_NGX_ImageViewInfo_VK and Format follows without a gap.
  uint32_t aspectMask;
  uint32_t baseMipLevel;
  // A count starting at baseMipLevel, not the index of the last level: base 2 with count 3 covers
  // levels 2, 3 and 4. baseArrayLayer and layerCount work the same way.
  uint32_t levelCount;
  uint32_t baseArrayLayer;
  uint32_t layerCount;
};

// Carries the view together with its image, range, format and size, because Vulkan has no call
// that reads these back from a VkImageView. The filler must keep them in step with the view. The
// size is 8 + 8 + 20 + 4 + 4 + 4 = 48 bytes.
struct NVSDK_NGX_ImageViewInfo_VK {
  VkImageView ImageView;
  VkImage Image;
  NVSDK_NGX_ImageSubresourceRange_VK SubresourceRange;
  uint32_t Format;  // a VkFormat
  unsigned int Width;
  unsigned int Height;
};

// Has 12 bytes of members and is padded to 16, so it leaves most of the 48-byte union in
// NVSDK_NGX_Resource_VK unused.
struct NVSDK_NGX_BufferInfo_VK {
  VkBuffer Buffer;
  // Only 32 bits wide, while Vulkan's own buffer sizes have 64, so a size of 4 GiB or more would
  // be cut off when stored here.
  unsigned int SizeInBytes;
};

// A Vulkan resource, passed as the void* value of a parameter.
struct NVSDK_NGX_Resource_VK {
  // Sized by the larger member, the 48-byte image description, so Type is at offset 48 for a
  // buffer too.
  union {
    NVSDK_NGX_ImageViewInfo_VK ImageViewInfo;
    NVSDK_NGX_BufferInfo_VK BufferInfo;
  } Resource;
  // Must match the union member that was written. The structure travels as a void*, so this tag is
  // the only thing that tells its reader what the union holds.
  NVSDK_NGX_Resource_VK_Type Type;
  // Sits at offset 52, and three bytes of padding after it bring the structure to 56. Set it for
  // every resource, since it does not follow from Type.
  bool ReadWrite;
};

// The checks from here on run at compile time and pin the layout that is shared with separately
// built modules. The offsets assume 8-byte pointers, so a 32-bit build stops here and does not go
// on with a different layout.
static_assert(sizeof(NVSDK_NGX_Result) == 4 && sizeof(NVSDK_NGX_Feature) == 4 && sizeof(NVSDK_NGX_Version) == 4);
static_assert(sizeof(NVSDK_NGX_EngineType) == 4 && sizeof(NVSDK_NGX_Logging_Level) == 4);
static_assert(sizeof(NVSDK_NGX_Handle) == 4);
static_assert(sizeof(NVSDK_NGX_FeatureCommonInfo) == 40 && alignof(NVSDK_NGX_FeatureCommonInfo) == 8);
// Confirms that Length directly follows the 8-byte pointer; the next check, at 16, then shows the
// 4 bytes of padding behind it.
static_assert(offsetof(NVSDK_NGX_FeatureCommonInfo, PathListInfo.Length) == 8);
static_assert(offsetof(NVSDK_NGX_FeatureCommonInfo, InternalData) == 16);
static_assert(offsetof(NVSDK_NGX_FeatureCommonInfo, LoggingInfo.LoggingCallback) == 24);
static_assert(offsetof(NVSDK_NGX_FeatureCommonInfo, LoggingInfo.MinimumLoggingLevel) == 32);
static_assert(offsetof(NVSDK_NGX_FeatureCommonInfo, LoggingInfo.DisableOtherLoggingSinks) == 36);
// 8 bytes up to the union plus 24 for ProjectDesc, the larger of its members.
static_assert(sizeof(NVSDK_NGX_Application_Identifier) == 32);
static_assert(offsetof(NVSDK_NGX_Application_Identifier, v) == 8);
static_assert(offsetof(NVSDK_NGX_Application_Identifier, v.ProjectDesc.EngineType) == 16);
// EngineType ends at 20, and the pointer after it needs 8-byte alignment, hence 24.
static_assert(offsetof(NVSDK_NGX_Application_Identifier, v.ProjectDesc.EngineVersion) == 24);
static_assert(sizeof(NVSDK_NGX_FeatureDiscoveryInfo) == 56);
static_assert(offsetof(NVSDK_NGX_FeatureDiscoveryInfo, FeatureID) == 4);
static_assert(offsetof(NVSDK_NGX_FeatureDiscoveryInfo, Identifier) == 8);
// The identifier starts at 8 and is 32 bytes long, so the path pointer lands on 40 without
// padding.
static_assert(offsetof(NVSDK_NGX_FeatureDiscoveryInfo, ApplicationDataPath) == 40);
static_assert(offsetof(NVSDK_NGX_FeatureDiscoveryInfo, FeatureInfo) == 48);
static_assert(sizeof(NVSDK_NGX_FeatureRequirement) == 264);
static_assert(offsetof(NVSDK_NGX_FeatureRequirement, MinOSVersion) == 8);
static_assert(sizeof(NVSDK_NGX_Resource_VK) == 56 && alignof(NVSDK_NGX_Resource_VK) == 8);
static_assert(offsetof(NVSDK_NGX_ImageViewInfo_VK, Image) == 8);
static_assert(offsetof(NVSDK_NGX_ImageViewInfo_VK, SubresourceRange) == 16);
// The range starts at 16 and is 20 bytes long: 16 + 20 = 36. A field added to the range would
// break this check first.
static_assert(offsetof(NVSDK_NGX_ImageViewInfo_VK, Format) == 36);
static_assert(offsetof(NVSDK_NGX_ImageViewInfo_VK, Width) == 40);
static_assert(offsetof(NVSDK_NGX_ImageViewInfo_VK, Height) == 44);
static_assert(offsetof(NVSDK_NGX_BufferInfo_VK, SizeInBytes) == 8);
static_assert(offsetof(NVSDK_NGX_Resource_VK, Type) == 48);
static_assert(offsetof(NVSDK_NGX_Resource_VK, ReadWrite) == 52);

// ---------------------------------------------------------------------------------------------
// The parameter interface (runtime's virtual slot order, counted from 0)
// ---------------------------------------------------------------------------------------------

struct NVSDK_NGX_Parameter {
  // A slot's place in the table is its number times 8 bytes, so this one is at 0 and GetULL, slot
  // 15, at byte 120. Adding, removing or moving a virtual method shifts all later slots, and calls
  // would then reach the wrong function of the runtime's object without any compile error. Vulkan
  // resources travel through this slot, as pointers to NVSDK_NGX_Resource_VK.
  virtual void SetVoidPointer(const char* name, void* value) = 0;                                  // 0
  virtual void SetD3d12Resource(const char* name, ID3D12Resource* value) = 0;                      // 1
  virtual void SetD3d11Resource(const char* name, ID3D11Resource* value) = 0;                      // 2
  virtual void SetI(const char* name, int value) = 0;                                              // 3
  // The eight setters return nothing, so a caller cannot tell from the call whether the value was
  // taken; only the getters report a result.
  virtual void SetUI(const char* name, unsigned int value) = 0;                                    // 4
  virtual void SetD(const char* name, double value) = 0;                                           // 5
  virtual void SetF(const char* name, float value) = 0;                                            // 6
  virtual void SetULL(const char* name, unsigned long long value) = 0;                             // 7
  // From here the getters repeat the order of the setters, eight slots further on. The return
  // value is the status and the data comes back through the pointer, so check for Success before
  // using the variable, and give it a known value beforehand.
  virtual NVSDK_NGX_Result GetVoidPointer(const char* name, void** value) const = 0;               // 8
  virtual NVSDK_NGX_Result GetD3d12Resource(const char* name, ID3D12Resource** value) const = 0;   // 9
  virtual NVSDK_NGX_Result GetD3d11Resource(const char* name, ID3D11Resource** value) const = 0;   // 10
  virtual NVSDK_NGX_Result GetI(const char* name, int* value) const = 0;                           // 11
  virtual NVSDK_NGX_Result GetUI(const char* name, unsigned int* value) const = 0;                 // 12
  virtual NVSDK_NGX_Result GetD(const char* name, double* value) const = 0;                        // 13
  virtual NVSDK_NGX_Result GetF(const char* name, float* value) const = 0;                         // 14
  virtual NVSDK_NGX_Result GetULL(const char* name, unsigned long long* value) const = 0;          // 15
  // The last slot, at byte 128. An implementing class has to override all 17 methods, since each
  // is pure virtual.
  virtual void Reset() = 0;                                                                         // 16

  // The overloaded forms of the real interface, without slots of their own.
  void Set(const char* name, void* value) { SetVoidPointer(name, value); }
  // An exact pointer match beats the conversion to void*, so a resource reaches its own slot
  // without a cast. A resource already held as void* goes to slot 0 instead. A bare nullptr does
  // not compile, because it fits all three pointer overloads equally well; cast it to the type
  // that is meant.
  void Set(const char* name, ID3D12Resource* value) { SetD3d12Resource(name, value); }
  void Set(const char* name, ID3D11Resource* value) { SetD3d11Resource(name, value); }
  // A literal 0 lands here and is stored as an int, not as a null pointer. A bool comes here too,
  // by promotion.
  void Set(const char* name, int value) { SetI(name, value); }
  void Set(const char* name, unsigned int value) { SetUI(name, value); }
  // The literal decides the slot: 1.0 is a double and goes to slot 5, 1.0f is a float and goes to
  // slot 6. Write the suffix when the reader expects a float.
  void Set(const char* name, double value) { SetD(name, value); }
  void Set(const char* name, float value) { SetF(name, value); }
  // With mingw on x64, size_t is unsigned long long and matches this overload exactly. In a native
  // 64-bit Linux build it is unsigned long, which fits none of the arithmetic overloads best, so
  // the call is ambiguous until the value is cast.
  void Set(const char* name, unsigned long long value) { SetULL(name, value); }
  // Other pointer types do not convert to void**, so an object stored as a plain pointer has to be
  // read into a void* variable and cast afterwards.
  NVSDK_NGX_Result Get(const char* name, void** value) const { return GetVoidPointer(name, value); }
  NVSDK_NGX_Result Get(const char* name, ID3D12Resource** value) const { return GetD3d12Resource(name, value); }
  NVSDK_NGX_Result Get(const char* name, ID3D11Resource** value) const { return GetD3d11Resource(name, value); }
  // Unlike the values given to Set, pointers to numbers do not convert into each other, so the
  // variable's type must match an overload exactly. The address of an enum variable, for example,
  // is rejected: read into an int and cast the value.
  NVSDK_NGX_Result Get(const char* name, int* value) const { return GetI(name, value); }
  NVSDK_NGX_Result Get(const char* name, unsigned int* value) const { return GetUI(name, value); }
  NVSDK_NGX_Result Get(const char* name, double* value) const { return GetD(name, value); }
  NVSDK_NGX_Result Get(const char* name, float* value) const { return GetF(name, value); }
  NVSDK_NGX_Result Get(const char* name, unsigned long long* value) const { return GetULL(name, value); }

 protected:
  // Objects are never destroyed through the interface (the runtime's have no virtual
  // destructor either).
  ~NVSDK_NGX_Parameter() = default;
};

// The one pointer is the table pointer; the Set and Get forwarders add nothing because they are
// not virtual. A data member added to the interface would fail this check.
static_assert(sizeof(NVSDK_NGX_Parameter) == sizeof(void*));

// Slot indices, for code that calls a parameter object through its raw table.
namespace ngx_slot {
// These are indices, not byte offsets, and they have to follow the slot numbers in
// NVSDK_NGX_Parameter by hand, as nothing ties the two together at compile time. For a raw call,
// the first pointer in the object is the table, and the object itself goes in as the first
// argument, before the name.
constexpr int kSetVoidPointer = 0, kSetD3d12Resource = 1, kSetD3d11Resource = 2, kSetI = 3, kSetUI = 4,
              kSetD = 5, kSetF = 6, kSetULL = 7;
// Each getter is its setter's index plus 8: kSetF is 6 and kGetF is 14.
constexpr int kGetVoidPointer = 8, kGetD3d12Resource = 9, kGetD3d11Resource = 10, kGetI = 11, kGetUI = 12,
              kGetD = 13, kGetF = 14, kGetULL = 15;
// Stands outside the setter and getter pairs, so the plus 8 rule ends before it.
constexpr int kReset = 16;
// One past the last index, which makes it the length for a copy of the table: 17 entries, or 136
// bytes with 8-byte pointers.
constexpr int kCount = 17;
}  // namespace ngx_slot

// ---------------------------------------------------------------------------------------------
// Entry points (all extern "C"; NVSDK_CONV is __cdecl, which means nothing on x64)
// ---------------------------------------------------------------------------------------------

// Progress callbacks: the same in the ABI (float in XMM0, pointer in RDX); may be null.
using PFN_NVSDK_NGX_ProgressCallback = void (*)(float current_progress, bool& should_cancel);
using PFN_NVSDK_NGX_ProgressCallback_C = void (*)(float current_progress, bool* should_cancel);

// Entries whose parameter object argument the runtime reads (a DLSS callback stored under
// "DLSSOptimalSettingsCallback" or "DLSSGetStatsCallback" has this shape too).
using PFN_NVSDK_NGX_ParameterCallback = NVSDK_NGX_Result (*)(NVSDK_NGX_Parameter* parameters);

// Direct3D 12.
// Application form of Init: feature info before the version.
using PFN_NVSDK_NGX_D3D12_Init = NVSDK_NGX_Result (*)(unsigned long long app_id, const wchar_t* data_path,
                                                      ID3D12Device* device,
                                                      const NVSDK_NGX_FeatureCommonInfo* feature_info,
                                                      NVSDK_NGX_Version version);
// Runtime form of Init, as a runtime module exports it.
using PFN_NVSDK_NGX_D3D12_Init_Runtime = NVSDK_NGX_Result (*)(unsigned long long app_id, const wchar_t* data_path,
                                                              ID3D12Device* device, NVSDK_NGX_Version version);
// Runtime form only: the fifth argument is a parameter object (null is accepted).
using PFN_NVSDK_NGX_D3D12_Init_Ext = NVSDK_NGX_Result (*)(unsigned long long app_id, const wchar_t* data_path,
                                                          ID3D12Device* device, NVSDK_NGX_Version version,
                                                          const NVSDK_NGX_Parameter* parameters);
using PFN_NVSDK_NGX_D3D12_Init_with_ProjectID = NVSDK_NGX_Result (*)(
    const char* project_id, NVSDK_NGX_EngineType engine_type, const char* engine_version, const wchar_t* data_path,
    ID3D12Device* device, const NVSDK_NGX_FeatureCommonInfo* feature_info, NVSDK_NGX_Version version);
using PFN_NVSDK_NGX_D3D12_Shutdown = NVSDK_NGX_Result (*)();
using PFN_NVSDK_NGX_D3D12_Shutdown1 = NVSDK_NGX_Result (*)(ID3D12Device* device);
using PFN_NVSDK_NGX_D3D12_GetParameters = NVSDK_NGX_Result (*)(NVSDK_NGX_Parameter** out_parameters);
using PFN_NVSDK_NGX_D3D12_AllocateParameters = NVSDK_NGX_Result (*)(NVSDK_NGX_Parameter** out_parameters);
using PFN_NVSDK_NGX_D3D12_GetCapabilityParameters = NVSDK_NGX_Result (*)(NVSDK_NGX_Parameter** out_parameters);
using PFN_NVSDK_NGX_D3D12_DestroyParameters = NVSDK_NGX_Result (*)(NVSDK_NGX_Parameter* parameters);
using PFN_NVSDK_NGX_D3D12_GetScratchBufferSize = NVSDK_NGX_Result (*)(NVSDK_NGX_Feature feature,
                                                                      const NVSDK_NGX_Parameter* parameters,
                                                                      size_t* out_size);
using PFN_NVSDK_NGX_D3D12_CreateFeature = NVSDK_NGX_Result (*)(ID3D12GraphicsCommandList* command_list,
                                                               NVSDK_NGX_Feature feature,
                                                               NVSDK_NGX_Parameter* parameters,
                                                               NVSDK_NGX_Handle** out_handle);
using PFN_NVSDK_NGX_D3D12_EvaluateFeature = NVSDK_NGX_Result (*)(ID3D12GraphicsCommandList* command_list,
                                                                 const NVSDK_NGX_Handle* handle,
                                                                 const NVSDK_NGX_Parameter* parameters,
                                                                 PFN_NVSDK_NGX_ProgressCallback callback);
using PFN_NVSDK_NGX_D3D12_EvaluateFeature_C = NVSDK_NGX_Result (*)(ID3D12GraphicsCommandList* command_list,
                                                                   const NVSDK_NGX_Handle* handle,
                                                                   const NVSDK_NGX_Parameter* parameters,
                                                                   PFN_NVSDK_NGX_ProgressCallback_C callback);
using PFN_NVSDK_NGX_D3D12_ReleaseFeature = NVSDK_NGX_Result (*)(NVSDK_NGX_Handle* handle);
using PFN_NVSDK_NGX_D3D12_GetFeatureRequirements = NVSDK_NGX_Result (*)(
    IDXGIAdapter* adapter, const NVSDK_NGX_FeatureDiscoveryInfo* discovery_info,
    NVSDK_NGX_FeatureRequirement* out_requirement);
// Exported by feature runtimes only (not part of the published application interface): fills a
// parameter object with the runtime's capability parameters through its Set operations.
using PFN_NVSDK_NGX_D3D12_PopulateParameters_Impl = NVSDK_NGX_Result (*)(NVSDK_NGX_Parameter* parameters);

// Direct3D 11: as Direct3D 12 with the D3D11 device and immediate or deferred context.
using PFN_NVSDK_NGX_D3D11_Init = NVSDK_NGX_Result (*)(unsigned long long app_id, const wchar_t* data_path,
                                                      ID3D11Device* device,
                                                      const NVSDK_NGX_FeatureCommonInfo* feature_info,
                                                      NVSDK_NGX_Version version);
using PFN_NVSDK_NGX_D3D11_Init_Runtime = NVSDK_NGX_Result (*)(unsigned long long app_id, const wchar_t* data_path,
                                                              ID3D11Device* device, NVSDK_NGX_Version version);
using PFN_NVSDK_NGX_D3D11_Init_Ext = NVSDK_NGX_Result (*)(unsigned long long app_id, const wchar_t* data_path,
                                                          ID3D11Device* device, NVSDK_NGX_Version version,
                                                          const NVSDK_NGX_Parameter* parameters);
using PFN_NVSDK_NGX_D3D11_Init_with_ProjectID = NVSDK_NGX_Result (*)(
    const char* project_id, NVSDK_NGX_EngineType engine_type, const char* engine_version, const wchar_t* data_path,
    ID3D11Device* device, const NVSDK_NGX_FeatureCommonInfo* feature_info, NVSDK_NGX_Version version);
using PFN_NVSDK_NGX_D3D11_Shutdown = NVSDK_NGX_Result (*)();
using PFN_NVSDK_NGX_D3D11_Shutdown1 = NVSDK_NGX_Result (*)(ID3D11Device* device);
using PFN_NVSDK_NGX_D3D11_GetParameters = NVSDK_NGX_Result (*)(NVSDK_NGX_Parameter** out_parameters);
using PFN_NVSDK_NGX_D3D11_AllocateParameters = NVSDK_NGX_Result (*)(NVSDK_NGX_Parameter** out_parameters);
using PFN_NVSDK_NGX_D3D11_GetCapabilityParameters = NVSDK_NGX_Result (*)(NVSDK_NGX_Parameter** out_parameters);
using PFN_NVSDK_NGX_D3D11_DestroyParameters = NVSDK_NGX_Result (*)(NVSDK_NGX_Parameter* parameters);
using PFN_NVSDK_NGX_D3D11_GetScratchBufferSize = NVSDK_NGX_Result (*)(NVSDK_NGX_Feature feature,
                                                                      const NVSDK_NGX_Parameter* parameters,
                                                                      size_t* out_size);
using PFN_NVSDK_NGX_D3D11_CreateFeature = NVSDK_NGX_Result (*)(ID3D11DeviceContext* context,
                                                               NVSDK_NGX_Feature feature,
                                                               NVSDK_NGX_Parameter* parameters,
                                                               NVSDK_NGX_Handle** out_handle);
using PFN_NVSDK_NGX_D3D11_EvaluateFeature = NVSDK_NGX_Result (*)(ID3D11DeviceContext* context,
                                                                 const NVSDK_NGX_Handle* handle,
                                                                 const NVSDK_NGX_Parameter* parameters,
                                                                 PFN_NVSDK_NGX_ProgressCallback callback);
using PFN_NVSDK_NGX_D3D11_EvaluateFeature_C = NVSDK_NGX_Result (*)(ID3D11DeviceContext* context,
                                                                   const NVSDK_NGX_Handle* handle,
                                                                   const NVSDK_NGX_Parameter* parameters,
                                                                   PFN_NVSDK_NGX_ProgressCallback_C callback);
using PFN_NVSDK_NGX_D3D11_ReleaseFeature = NVSDK_NGX_Result (*)(NVSDK_NGX_Handle* handle);
using PFN_NVSDK_NGX_D3D11_GetFeatureRequirements = NVSDK_NGX_Result (*)(
    IDXGIAdapter* adapter, const NVSDK_NGX_FeatureDiscoveryInfo* discovery_info,
    NVSDK_NGX_FeatureRequirement* out_requirement);

// Vulkan. The proc-address functions have the shapes of vkGetInstanceProcAddr and
// vkGetDeviceProcAddr.
using PFN_NVSDK_NGX_vkVoidFunction = void (*)();
using PFN_NVSDK_NGX_vkGetInstanceProcAddr = PFN_NVSDK_NGX_vkVoidFunction (*)(VkInstance instance, const char* name);
using PFN_NVSDK_NGX_vkGetDeviceProcAddr = PFN_NVSDK_NGX_vkVoidFunction (*)(VkDevice device, const char* name);

using PFN_NVSDK_NGX_VULKAN_RequiredExtensions = NVSDK_NGX_Result (*)(unsigned int* instance_count,
                                                                     const char*** instance_extensions,
                                                                     unsigned int* device_count,
                                                                     const char*** device_extensions);
using PFN_NVSDK_NGX_VULKAN_Init = NVSDK_NGX_Result (*)(unsigned long long app_id, const wchar_t* data_path,
                                                       VkInstance instance, VkPhysicalDevice physical_device,
                                                       VkDevice device,
                                                       PFN_NVSDK_NGX_vkGetInstanceProcAddr get_instance_proc_addr,
                                                       PFN_NVSDK_NGX_vkGetDeviceProcAddr get_device_proc_addr,
                                                       const NVSDK_NGX_FeatureCommonInfo* feature_info,
                                                       NVSDK_NGX_Version version);
// Also served under the name "NVSDK_NGX_VULKAN_Init_ProjectID" by some runtimes.
using PFN_NVSDK_NGX_VULKAN_Init_with_ProjectID = NVSDK_NGX_Result (*)(
    const char* project_id, NVSDK_NGX_EngineType engine_type, const char* engine_version, const wchar_t* data_path,
    VkInstance instance, VkPhysicalDevice physical_device, VkDevice device,
    PFN_NVSDK_NGX_vkGetInstanceProcAddr get_instance_proc_addr,
    PFN_NVSDK_NGX_vkGetDeviceProcAddr get_device_proc_addr, const NVSDK_NGX_FeatureCommonInfo* feature_info,
    NVSDK_NGX_Version version);
// Runtime-side initialisation variants outside the published interface. Their argument order is
// the one the add-on's hooks pass through; the last argument's type is not fixed by any
// published declaration, so it travels as an opaque pointer.
using PFN_NVSDK_NGX_VULKAN_Init_Ext = NVSDK_NGX_Result (*)(unsigned long long app_id, const wchar_t* data_path,
                                                           VkInstance instance, VkPhysicalDevice physical_device,
                                                           VkDevice device, NVSDK_NGX_Version version,
                                                           const void* feature_info);
using PFN_NVSDK_NGX_VULKAN_Init_Ext2 = NVSDK_NGX_Result (*)(unsigned long long app_id, const wchar_t* data_path,
                                                            VkInstance instance, VkPhysicalDevice physical_device,
                                                            VkDevice device,
                                                            PFN_NVSDK_NGX_vkGetInstanceProcAddr get_instance_proc_addr,
                                                            PFN_NVSDK_NGX_vkGetDeviceProcAddr get_device_proc_addr,
                                                            NVSDK_NGX_Version version, const void* feature_info);
using PFN_NVSDK_NGX_VULKAN_Init_ProjectID_Ext = NVSDK_NGX_Result (*)(
    const char* project_id, NVSDK_NGX_EngineType engine_type, const char* engine_version, const wchar_t* data_path,
    VkInstance instance, VkPhysicalDevice physical_device, VkDevice device,
    PFN_NVSDK_NGX_vkGetInstanceProcAddr get_instance_proc_addr,
    PFN_NVSDK_NGX_vkGetDeviceProcAddr get_device_proc_addr, NVSDK_NGX_Version version, const void* feature_info);
using PFN_NVSDK_NGX_VULKAN_Shutdown = NVSDK_NGX_Result (*)();
using PFN_NVSDK_NGX_VULKAN_Shutdown1 = NVSDK_NGX_Result (*)(VkDevice device);
using PFN_NVSDK_NGX_VULKAN_GetParameters = NVSDK_NGX_Result (*)(NVSDK_NGX_Parameter** out_parameters);
using PFN_NVSDK_NGX_VULKAN_AllocateParameters = NVSDK_NGX_Result (*)(NVSDK_NGX_Parameter** out_parameters);
using PFN_NVSDK_NGX_VULKAN_GetCapabilityParameters = NVSDK_NGX_Result (*)(NVSDK_NGX_Parameter** out_parameters);
using PFN_NVSDK_NGX_VULKAN_DestroyParameters = NVSDK_NGX_Result (*)(NVSDK_NGX_Parameter* parameters);
using PFN_NVSDK_NGX_VULKAN_GetScratchBufferSize = NVSDK_NGX_Result (*)(NVSDK_NGX_Feature feature,
                                                                       const NVSDK_NGX_Parameter* parameters,
                                                                       size_t* out_size);
using PFN_NVSDK_NGX_VULKAN_CreateFeature = NVSDK_NGX_Result (*)(VkCommandBuffer command_buffer,
                                                                NVSDK_NGX_Feature feature,
                                                                NVSDK_NGX_Parameter* parameters,
                                                                NVSDK_NGX_Handle** out_handle);
using PFN_NVSDK_NGX_VULKAN_CreateFeature1 = NVSDK_NGX_Result (*)(VkDevice device, VkCommandBuffer command_buffer,
                                                                 NVSDK_NGX_Feature feature,
                                                                 NVSDK_NGX_Parameter* parameters,
                                                                 NVSDK_NGX_Handle** out_handle);
using PFN_NVSDK_NGX_VULKAN_EvaluateFeature = NVSDK_NGX_Result (*)(VkCommandBuffer command_buffer,
                                                                  const NVSDK_NGX_Handle* handle,
                                                                  const NVSDK_NGX_Parameter* parameters,
                                                                  PFN_NVSDK_NGX_ProgressCallback callback);
using PFN_NVSDK_NGX_VULKAN_EvaluateFeature_C = NVSDK_NGX_Result (*)(VkCommandBuffer command_buffer,
                                                                    const NVSDK_NGX_Handle* handle,
                                                                    const NVSDK_NGX_Parameter* parameters,
                                                                    PFN_NVSDK_NGX_ProgressCallback_C callback);
using PFN_NVSDK_NGX_VULKAN_ReleaseFeature = NVSDK_NGX_Result (*)(NVSDK_NGX_Handle* handle);
using PFN_NVSDK_NGX_VULKAN_GetFeatureRequirements = NVSDK_NGX_Result (*)(
    VkInstance instance, VkPhysicalDevice physical_device, const NVSDK_NGX_FeatureDiscoveryInfo* discovery_info,
    NVSDK_NGX_FeatureRequirement* out_requirement);
using PFN_NVSDK_NGX_VULKAN_GetFeatureInstanceExtensionRequirements = NVSDK_NGX_Result (*)(
    const NVSDK_NGX_FeatureDiscoveryInfo* discovery_info, uint32_t* out_count,
    VkExtensionProperties** out_properties);
using PFN_NVSDK_NGX_VULKAN_GetFeatureDeviceExtensionRequirements = NVSDK_NGX_Result (*)(
    VkInstance instance, VkPhysicalDevice physical_device, const NVSDK_NGX_FeatureDiscoveryInfo* discovery_info,
    uint32_t* out_count, VkExtensionProperties** out_properties);

// Shared by all three graphics interfaces.
using PFN_NVSDK_NGX_UpdateFeature = NVSDK_NGX_Result (*)(const NVSDK_NGX_Application_Identifier* application,
                                                         NVSDK_NGX_Feature feature);
