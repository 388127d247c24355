#pragma once

#include <QJsonObject>
#include <QString>

// Read-only settings built once from the application configuration (Info.json in the resources
// directory, with single keys overridden by ~/.config/Quarlo/Info.json) and the OS version.
// A field whose source key is missing is a null QString.
struct QRLSettingsRecord
{
    QString env;
    QString host;
    QString oauth_client_id;
    QString oauth_client_secret;
    QString keychain_service_name;
    QString pusher_key;
    QString mixpanel_token;
    QString version;
    QString user_agent;
    // Beyond the original configuration: what this platform needs to reach its services.
    QString pusher_host;   // push server, e.g. "ws://127.0.0.1:8978"
    QString mixpanel_host; // analytics endpoint base URL
    QString box_user;      // login name on the boxes (default "quarlo")
    QString short_version; // the application's version number ("CFBundleShortVersionString")
    QString git_hash;      // the source revision the application was built from

    // Composes the record from the configuration keys and the OS facts (pure; tested directly).
    struct System
    {
        QString product_name, product_version, build_version, locale;
    };
    static QRLSettingsRecord from(const QJsonObject &info, const System &system);
    static System current_system();
};

// The process-wide settings, built on first use (the boot sequence builds them).
const QRLSettingsRecord &qrl_settings();
// Tests may install their own record (before anything reads it).
void qrl_install_settings(const QRLSettingsRecord &settings);
