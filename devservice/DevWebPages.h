#pragma once

#include "DevHttpServer.h"

#include <optional>

class DevService;

// The service's small web application: the sign-up landing page "/", the forgotten-password page,
// sign-in with a one-time token, and the web IDE placeholder "/app".
class DevWebPages
{
public:
    explicit DevWebPages(DevService &service) : m_service(service) {}

    std::optional<DevResponse> handle(const DevRequest &request);

    static inline const QByteArray session_cookie = "quarlo_session";
    // True for a path of this site ("/x"), false for anything that could leave it ("//host",
    // "/\host", "http://...", control characters).
    static bool is_local_path(const QString &path);

private:
    DevResponse sign_in_with_token(const DevRequest &request);
    DevResponse app(const DevRequest &request);
    qint64 session_user(const DevRequest &request) const;

    DevService &m_service;
};
