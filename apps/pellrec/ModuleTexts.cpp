#include "ModuleTexts.h"

#include <map>

namespace pellrec {

std::string englishForErrorCode(std::int64_t code) {
    static const std::map<std::int64_t, std::string> glosses{
        {9010001, "microphone permission not granted, enable it in Settings"},
        {9010002, "microphone permission permanently denied, enable it in Settings"},
        {9010003, "failed to read the microphone permission state"},
        {9010010, "recording instance failed to initialise"},
        {9010011, "recording instance not initialised, operation impossible"},
        {9010012, "not enough system resources to create the recording instance"},
        {9010020, "capture failed to read data"},
        {9010021, "capture interrupted (microphone taken by another app)"},
        {9010022, "capture buffer holds no valid data"},
        {9010023, "capture failed to start"},
        {9010030, "capture thread creation failed"},
        {9010031, "capture thread failed to start"},
        {9010032, "capture thread interruption failed"},
        {9010033, "capture thread crashed while running"},
        {9010040, "capture failed to stop"},
        {9010041, "releasing the recording resources failed"},
        {9010042, "audio resources released twice"},
        {9010043, "audio resources leaked (not released properly)"},
        {9010050, "the device does not support this sample rate"},
        {9010051, "channel setting invalid or unsupported"},
        {9010052, "audio format invalid or unsupported"},
        {9010053, "capture buffer size below the system minimum"},
        {9010054, "capture buffer size setting invalid"},
        {9010060, "microphone occupied by another app"},
        {9010061, "audio hardware fault"},
        {9010062, "not enough system resources to create the audio instance"},
        {9010063, "system audio service faulty or not running"},
        {9010070, "recording started twice"},
        {9010071, "not recording, cannot stop or pause"},
        {9010072, "audio data buffer copy failed"},
        {9010080, "reserved error code"},
    };
    const auto found = glosses.find(code);
    return found == glosses.end() ? std::string() : found->second;
}

std::string englishForLogLabel(const std::string& label) {
    static const std::map<std::string, std::string, std::less<>> glosses{
        {"避免重复启动", "start asked, already recording?"},
        {"报错了", "the audio session could not be prepared"},
        {"硬件原生采样率：", "hardware sample rate:"},
        {"引擎确实处于运行状态", "the engine is running"},
        {"调用 start() 但引擎未运行", "start() was called but the engine is not running"},
        {"停止音频采集", "stopping the capture"},
        {"移除音频回调", "removing the capture tap"},
        {"预申请麦克风权限结果：", "permission pre-request answer:"},
        {"预申请麦克风权限失败：", "permission pre-request failed:"},
        {"预申请后停用音频会话失败：", "deactivating the audio session after the pre-request failed:"},
    };
    const auto found = glosses.find(label);
    return found == glosses.end() ? std::string() : found->second;
}

}  // namespace pellrec
