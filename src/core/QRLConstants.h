#pragma once

#include <chrono>

// Process-wide named values.
namespace QRLConstants {
inline constexpr std::chrono::milliseconds RETRY_REQUEST_INTERVAL = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds JOB_PROCESSING_INTERVAL = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds BOXES_FETCHING_INTERVAL = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds FILE_SYNC_INTERVAL = std::chrono::seconds(300);
// Local and box file-system changes are reported once they pause for FILE_SYNC_SETTLE, at most
// once per FILE_SYNC_LATENCY.
inline constexpr std::chrono::milliseconds FILE_SYNC_LATENCY = std::chrono::seconds(1);
inline constexpr std::chrono::milliseconds FILE_SYNC_SETTLE = std::chrono::milliseconds(100);
// A failed sync run is tried again after this.
inline constexpr std::chrono::milliseconds FILE_SYNC_RETRY_DELAY = std::chrono::seconds(10);
inline constexpr const char *QRL_SIGN_UP_PATH = "/";
inline constexpr const char *QRL_FORGOT_PASSWORD_PATH = "/users/password/new";
inline constexpr const char *FILE_SYNC_FOLDER_NAME = "Quarlo";
// The application id: the name of the desktop entry (io.quarlo.Quarlo.desktop) and of the icon
// installed in the desktop's icon theme.
inline constexpr const char *APPLICATION_ID = "io.quarlo.Quarlo";
} // namespace QRLConstants
