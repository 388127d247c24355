#pragma once

#include "DevHttpServer.h"

#include <QStringList>

#include <optional>

class DevService;

// The machine-facing routes: POST /oauth/token, everything under /api/v0, POST /pusher/auth and
// the analytics sink POST /track/.
class DevApiRoutes
{
public:
    explicit DevApiRoutes(DevService &service) : m_service(service) {}

    // The answer, or nothing when the path is not one of these routes.
    std::optional<DevResponse> handle(const DevRequest &request);

    static inline const QStringList scopes = {"public", "boxes", "public_keys",
                                              "user",   "push",  "web"};

private:
    DevResponse token(const DevRequest &request);
    DevResponse api(const DevRequest &request);
    DevResponse pusher_auth(const DevRequest &request);
    DevResponse track(const DevRequest &request);

    DevResponse boxes(const DevRequest &request, qint64 user_id, const QStringList &path);
    DevResponse user(const DevRequest &request, qint64 user_id, const QStringList &path);
    DevResponse public_keys(const DevRequest &request, qint64 user_id);

    DevService &m_service;
};
