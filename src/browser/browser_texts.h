/*
 * Holds the browser module's fixed message texts as inline constexpr views of string literals, so
 * that including files share one definition and a view stays valid for the whole run.
 */
#pragma once
// The controlled browser's own texts (errors and console lines), byte for byte.
#include <string_view>

namespace qmt::browser {

inline constexpr std::string_view kChromeNotFoundText = "未找到 Google Chrome，请安装后重试";
// The constants named Prefix end with a colon and a blank, so the detail can be appended directly.
inline constexpr std::string_view kProfileDirFailedPrefix = "创建 Chrome 数据目录失败: ";
inline constexpr std::string_view kLaunchFailedPrefix = "启动 Chrome 失败: ";
inline constexpr std::string_view kDebugPortNotReadyText = "Chrome 调试端口未就绪，请确认 Chrome 已安装";
inline constexpr std::string_view kAlreadyRunningText = "浏览器已在运行，请直接使用已打开的 Chrome 窗口";
inline constexpr std::string_view kNoUsableTabText = "未找到可控制的 Chrome 标签页，请先从 Quillmate 打开浏览窗口";
inline constexpr std::string_view kPageParseFailedPrefix = "解析页面内容失败: ";
inline constexpr std::string_view kClickNeedsSelectorOrText = "selector 与 text 至少填一项";
// Here the variable part sits in the middle, so the text needs formatting with one argument
// instead of appending.
inline constexpr std::string_view kNoClickableWithTextFormat = "未找到包含文字 {} 的可点击元素";  // quoted text
inline constexpr std::string_view kEmptySelectorText = "selector 不能为空";
inline constexpr std::string_view kNonPositiveWaitText = "seconds 须大于 0";
inline constexpr std::string_view kEmptyCodeText = "code 不能为空";
inline constexpr std::string_view kEmptyTargetIdText = "target_id 不能为空";
inline constexpr std::string_view kUnknownTargetPrefix = "未找到标签页: ";
inline constexpr std::string_view kUnknownScreenshotModePrefix = "未知截图模式: ";
inline constexpr std::string_view kOpenBrowserFirstText = "请先打开浏览窗口并加载页面";
inline constexpr std::string_view kEmptyScreenshotText = "截图为空";

}  // namespace qmt::browser
