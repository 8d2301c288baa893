/*
 * Looks up English wording for the module's error codes and log labels. Codes go through the
 * module's own catalogue, labels through a table kept here; both lookups answer an unknown key
 * with an empty string instead of failing.
 */
#include "ModuleTexts.h"

#include <map>

#include "pell/ModuleErrorCodes.h"

namespace pellrec {

std::string englishForErrorCode(std::int64_t code) {
    const pell::ModuleErrorEntry* entry = pell::findModuleError(code);
    return entry ? std::string(entry->gloss) : std::string();
}

std::string englishForLogLabel(const std::string& label) {
    // Built once, on the first call. Labels match byte for byte, including the full-width colon
    // that ends some of them.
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
