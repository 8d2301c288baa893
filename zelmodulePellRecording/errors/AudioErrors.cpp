#include "errors/AudioErrors.h"

#include "pell/ThreadSafety.h"

namespace pell {

namespace {

AudioErrorCatalogue buildCatalogue() {
    return AudioErrorCatalogue::fromEntries({
        {9010001, "麦克风权限未授予，请前往设置开启1"},
        {9010002, "麦克风权限被永久拒绝，请前往设置开启"},
        {9010003, "获取麦克风权限状态失败"},
        {9010010, "音频录制实例初始化失败"},
        {9010011, "音频录制实例未初始化，无法执行操作"},
        {9010012, "系统资源不足，无法创建音频录制实例"},
        {9010020, "音频采集读取数据失败"},
        {9010021, "音频采集被中断（麦克风被其他应用抢占）"},
        {9010022, "音频采集缓冲区无有效数据"},
        {9010023, "启动音频采集失败"},
        {9010030, "采集线程创建失败"},
        {9010031, "采集线程启动失败"},
        {9010032, "采集线程中断失败"},
        {9010033, "采集线程运行崩溃"},
        {9010040, "停止音频采集失败"},
        {9010041, "音频录制资源释放失败"},
        {9010042, "音频资源重复释放"},
        {9010043, "音频资源泄漏（未正常释放）"},
        {9010050, "当前设备不支持该采样率"},
        {9010051, "声道配置非法或不被支持"},
        {9010052, "音频格式非法或不被支持"},
        {9010053, "采集缓冲区大小低于系统最小值"},
        {9010054, "采集缓冲区大小配置非法"},
        {9010060, "麦克风被其他应用占用"},
        {9010061, "音频硬件故障"},
        {9010062, "系统资源不足，无法创建音频实例"},
        {9010063, "系统音频服务异常或未启动"},
        {9010070, "重复启动音频录制"},
        {9010071, "未在录制状态，无法执行停止/暂停操作"},
        {9010072, "音频数据缓冲区拷贝失败"},
        {9010080, "预留错误码"},
    });
}

// Each variable is built by its first use and then read and replaced under its own mutex.
struct Subject {
    Mutex mutex;
    std::string value PELL_GUARDED_BY(mutex) = "pell-recording";
};
Subject& subject() {
    static Subject s;
    return s;
}

struct Catalogue {
    Mutex mutex;
    AudioErrorCatalogue value PELL_GUARDED_BY(mutex) = buildCatalogue();
};
Catalogue& catalogue() {
    static Catalogue c;
    return c;
}

}  // namespace

std::string ZelErrorSubject() {
    auto& s = subject();
    MutexLock lock(s.mutex);
    return s.value;
}

void setZelErrorSubject(std::string value) {
    auto& s = subject();
    MutexLock lock(s.mutex);
    s.value = std::move(value);
}

AudioErrorCatalogue AudioErrors() {
    auto& c = catalogue();
    MutexLock lock(c.mutex);
    return c.value;
}

void setAudioErrors(AudioErrorCatalogue value) {
    auto& c = catalogue();
    MutexLock lock(c.mutex);
    c.value = std::move(value);
}

void modifyAudioErrors(const std::function<void(AudioErrorCatalogue&)>& change) {
    auto& c = catalogue();
    MutexLock lock(c.mutex);
    change(c.value);
}

StartAudioRecordFailImpl::StartAudioRecordFailImpl(kest::NumberRef errCode) {
    setErrSubject(ZelErrorSubject());
    setErrCode(errCode);
    std::optional<std::string> message;
    if (errCode) {
        auto& c = catalogue();
        MutexLock lock(c.mutex);
        message = c.value.get(*errCode);
    }
    setErrMsg(message.value_or(""));
}

}  // namespace pell

namespace pell {

kest::ClassDescription describeStartAudioRecordFailImpl() {
    using E = StartAudioRecordFailImpl;
    auto d = kest::describeClass<E>("KestSDKModulesPellRecordingStartAudioRecordFailImpl");
    d.classMethods["init:"] = [](const kest::Arguments& args) -> kest::Expected<kest::Value> {
        auto code = args.empty() ? nullptr : args[0].number();
        if (!code) return kest::Failure{"init: takes an error code number"};
        return kest::Value(std::make_shared<E>(std::move(code)));
    };
    d.properties["errSubject"] = {[](const kest::NSObject& o) { return kest::Value(static_cast<const E&>(o).errSubject()); }, {}};
    d.properties["errCode"] = {[](const kest::NSObject& o) { return kest::Value(static_cast<const E&>(o).errCode()); }, {}};
    d.properties["errMsg"] = {[](const kest::NSObject& o) { return kest::Value(static_cast<const E&>(o).errMsg()); }, {}};
    return d;
}

}  // namespace pell
