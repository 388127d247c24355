#pragma once

// The process-wide access to the long-lived objects. Lower layers see only this narrow
// interface; the application controller implements it and installs itself. Tests install
// their own implementation. Subsystems add accessors here as forward declarations (no
// includes of higher layers), each returning nullptr by default.
class QObject;
class QRLTaskManager;
class QRLAPI;
class QRLBoxCollection;
class QRLPublicKeyCollection;
class QRLUser;

class QRLAppInterface
{
public:
    virtual ~QRLAppInterface() = default;
    virtual QRLTaskManager *task_manager() const { return nullptr; }
    virtual QRLAPI *api() const { return nullptr; }
    virtual QRLBoxCollection *boxes() const { return nullptr; }
    virtual QRLPublicKeyCollection *public_keys() const { return nullptr; }
    virtual QRLUser *current_user() const { return nullptr; }
};

// The installed application, or nullptr before the controller exists.
QRLAppInterface *QRLApp();
void qrl_install_app(QRLAppInterface *app);
