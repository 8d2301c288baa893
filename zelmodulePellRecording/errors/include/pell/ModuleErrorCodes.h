#pragma once

#include <cstdint>
#include <iterator>
#include <string_view>

// The module's error catalogue, the one list that everything naming a code of the module is
// built from: the module's AudioErrors, the English glosses pellrec prints beside the module's
// messages, and the codes the JavaScript binding exports (checked against this list by a test).
// Header-only and free of the host framework, so hosts that load the module at run time can use
// it without linking the module.
//
// Each row: the code's name, the code, the module's message (exactly as script code receives it,
// full-width punctuation included), an English gloss, and whether the module raises it (Raised)
// or only defines it (Defined). Rows stay in the catalogue's order.
#define PELL_MODULE_ERROR_CODES(X)                                                                                    \
    X(PermissionNotGranted, 9010001, "麦克风权限未授予，请前往设置开启1",                                             \
      "microphone permission not granted, enable it in Settings", Defined)                                            \
    X(PermissionDenied, 9010002, "麦克风权限被永久拒绝，请前往设置开启",                                              \
      "microphone permission permanently denied, enable it in Settings", Raised)                                      \
    X(PermissionStateUnreadable, 9010003, "获取麦克风权限状态失败", "failed to read the microphone permission state", \
      Defined)                                                                                                        \
    X(RecorderInitFailed, 9010010, "音频录制实例初始化失败", "recording instance failed to initialise", Defined)       \
    X(RecorderNotInitialised, 9010011, "音频录制实例未初始化，无法执行操作",                                          \
      "recording instance not initialised, operation impossible", Defined)                                            \
    X(RecorderOutOfResources, 9010012, "系统资源不足，无法创建音频录制实例",                                          \
      "not enough system resources to create the recording instance", Defined)                                        \
    X(CaptureReadFailed, 9010020, "音频采集读取数据失败", "capture failed to read data", Defined)                     \
    X(CaptureInterrupted, 9010021, "音频采集被中断（麦克风被其他应用抢占）",                                          \
      "capture interrupted (microphone taken by another app)", Defined)                                               \
    X(CaptureBufferEmpty, 9010022, "音频采集缓冲区无有效数据", "capture buffer holds no valid data", Defined)         \
    X(CaptureStartFailed, 9010023, "启动音频采集失败", "capture failed to start", Raised)                             \
    X(CaptureThreadCreateFailed, 9010030, "采集线程创建失败", "capture thread creation failed", Defined)              \
    X(CaptureThreadStartFailed, 9010031, "采集线程启动失败", "capture thread failed to start", Defined)               \
    X(CaptureThreadInterruptFailed, 9010032, "采集线程中断失败", "capture thread interruption failed", Defined)       \
    X(CaptureThreadCrashed, 9010033, "采集线程运行崩溃", "capture thread crashed while running", Defined)             \
    X(CaptureStopFailed, 9010040, "停止音频采集失败", "capture failed to stop", Defined)                              \
    X(ReleaseFailed, 9010041, "音频录制资源释放失败", "releasing the recording resources failed", Defined)            \
    X(ReleasedTwice, 9010042, "音频资源重复释放", "audio resources released twice", Defined)                          \
    X(ResourcesLeaked, 9010043, "音频资源泄漏（未正常释放）", "audio resources leaked (not released properly)",        \
      Defined)                                                                                                        \
    X(SampleRateUnsupported, 9010050, "当前设备不支持该采样率", "the device does not support this sample rate",       \
      Defined)                                                                                                        \
    X(ChannelsUnsupported, 9010051, "声道配置非法或不被支持", "channel setting invalid or unsupported", Defined)       \
    X(FormatUnsupported, 9010052, "音频格式非法或不被支持", "audio format invalid or unsupported", Defined)           \
    X(BufferBelowMinimum, 9010053, "采集缓冲区大小低于系统最小值", "capture buffer size below the system minimum",    \
      Defined)                                                                                                        \
    X(BufferSizeInvalid, 9010054, "采集缓冲区大小配置非法", "capture buffer size setting invalid", Defined)           \
    X(MicrophoneBusy, 9010060, "麦克风被其他应用占用", "microphone occupied by another app", Defined)                 \
    X(HardwareFault, 9010061, "音频硬件故障", "audio hardware fault", Defined)                                        \
    X(SystemOutOfResources, 9010062, "系统资源不足，无法创建音频实例",                                                \
      "not enough system resources to create the audio instance", Defined)                                            \
    X(AudioServiceDown, 9010063, "系统音频服务异常或未启动", "system audio service faulty or not running", Defined)   \
    X(StartedTwice, 9010070, "重复启动音频录制", "recording started twice", Defined)                                  \
    X(NotRecording, 9010071, "未在录制状态，无法执行停止/暂停操作", "not recording, cannot stop or pause", Defined)   \
    X(BufferCopyFailed, 9010072, "音频数据缓冲区拷贝失败", "audio data buffer copy failed", Defined)                  \
    X(Reserved, 9010080, "预留错误码", "reserved error code", Defined)

namespace pell {

enum class ModuleErrorCode : std::int64_t {
#define PELL_ERROR_ENUMERATOR(name, code, message, gloss, use) name = code,
    PELL_MODULE_ERROR_CODES(PELL_ERROR_ENUMERATOR)
#undef PELL_ERROR_ENUMERATOR
};

constexpr std::int64_t codeOf(ModuleErrorCode code) { return static_cast<std::int64_t>(code); }

enum class ModuleErrorUse { Raised, Defined };

struct ModuleErrorEntry {
    ModuleErrorCode code;
    std::string_view name;     // as in ModuleErrorCode
    std::string_view message;  // what the module's error record carries
    std::string_view gloss;    // English, for people reading a host's output
    ModuleErrorUse use;        // whether the module ever reports it
};

inline constexpr ModuleErrorEntry kModuleErrors[] = {
#define PELL_ERROR_ENTRY(name, code, message, gloss, use) \
    {ModuleErrorCode::name, #name, message, gloss, ModuleErrorUse::use},
    PELL_MODULE_ERROR_CODES(PELL_ERROR_ENTRY)
#undef PELL_ERROR_ENTRY
};

// The row of a code, or null for a code the catalogue does not hold.
constexpr const ModuleErrorEntry* findModuleError(std::int64_t code) {
    for (const auto& entry : kModuleErrors)
        if (codeOf(entry.code) == code) return &entry;
    return nullptr;
}

namespace detail {
constexpr bool inCatalogueOrder() {
    for (std::size_t i = 1; i < std::size(kModuleErrors); ++i)
        if (codeOf(kModuleErrors[i - 1].code) >= codeOf(kModuleErrors[i].code)) return false;
    return true;
}
}  // namespace detail
static_assert(std::size(kModuleErrors) == 31, "the catalogue holds 31 codes");
static_assert(detail::inCatalogueOrder(), "rows ascend by code, so every code is listed once");

}  // namespace pell
