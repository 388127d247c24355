#pragma once

// Process-wide named values; intervals are seconds.
namespace QRLConstants {
inline constexpr double RETRY_REQUEST_INTERVAL = 5.0;
inline constexpr double JOB_PROCESSING_INTERVAL = 5.0;
inline constexpr double BOXES_FETCHING_INTERVAL = 30.0;
inline constexpr double FILE_SYNC_INTERVAL = 300.0;
inline constexpr const char *QRL_SIGN_UP_PATH = "/";
inline constexpr const char *QRL_FORGOT_PASSWORD_PATH = "/users/password/new";
inline constexpr const char *FILE_SYNC_FOLDER_NAME = "Quarlo";
// The application id: the name of the desktop entry (io.quarlo.Quarlo.desktop) and of the icon
// installed in the desktop's icon theme.
inline constexpr const char *APPLICATION_ID = "io.quarlo.Quarlo";
} // namespace QRLConstants
