#pragma once

#include "DevHttpServer.h"

#include <optional>

class DevService;

// The admin interface under /admin for tests and demos. Loopback clients only, with the admin
// token as "Authorization: Bearer <token>" or "X-Admin-Token: <token>".
//
//   GET    /admin/users                          users (no secrets)
//   GET    /admin/boxes                          every box with its owner
//   POST   /admin/boxes             user=<name>|user_id=<id>, name, [state], [id]   -> 201
//   DELETE /admin/boxes/<id>
//   PUT    /admin/boxes/<id>/state  state=<any text>
//   POST   /admin/boxes/<id>/crash               kill its SSH server, state unchanged
//   POST   /admin/fail              count, status, [path] (prefix, default "/api/v0/"),
//                                    [body] (answer body instead of a JSON error),
//                                    [repeat] (the body that many times, at most 256 MB)
//   POST   /admin/users/<name>/revoke_tokens
//   POST   /admin/push/drop                      close every push connection (4200)
//   POST   /admin/push/frame        frame, [binary=1|0]   send the frame as it is to every socket
//   POST   /admin/push/ignore_pings on=1|0       1: pusher:ping gets no pong (a silent server)
//   GET    /admin/analytics, DELETE /admin/analytics
//   GET    /admin/requests[?after=<seq>], DELETE /admin/requests
class DevAdminRoutes
{
public:
    explicit DevAdminRoutes(DevService &service) : m_service(service) {}

    std::optional<DevResponse> handle(const DevRequest &request);

private:
    DevResponse boxes(const DevRequest &request, const QStringList &path);

    DevService &m_service;
};
