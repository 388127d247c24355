/*
 * Holds one forward's port and live state, and turns the loosely typed port into a usable number.
 * set_state() stores state and message before its single signal, so observers read a matching
 * pair.
 */
#include "QRLSSHTunnel.h"

#include "QRLEnumName.h"
#include "QRLObserver.h"

QRLSSHTunnel::QRLSSHTunnel(const QVariant &origin_port, QObject *parent)
    : QObject(parent), m_origin_port(origin_port)
{
    // Runs once, at the first construction: the dependency belongs to the class, not to an object.
    static const bool declared = [] {
        dependent_property(&QRLSSHTunnel::staticMetaObject, "destination_port",
                           {QStringLiteral("origin_port")});
        return true;
    }();
    Q_UNUSED(declared);
}

void QRLSSHTunnel::set_origin_port(const QVariant &port)
{
    m_origin_port = port;
    Q_EMIT origin_port_changed();
}

QString QRLSSHTunnel::state_name(State state)
{
    return qrl_enum_name(state);
}

void QRLSSHTunnel::set_state(State state, const QString &error_message)
{
    m_state = state;
    m_last_error_message = error_message;
    Q_EMIT state_changed();
}

namespace {

int valid_port(const QVariant &value)
{
    bool ok = false;
    const int port = value.toInt(&ok);
    // Only 1 to 65535 pass: "3000" gives 3000, while 70000 or "abc" give 0.
    return ok && port > 0 && port < 65536 ? port : 0;
}

} // namespace

int QRLSSHTunnel::port_number() const
{
    return valid_port(m_origin_port);
}

int QRLSSHTunnel::destination_port_number() const
{
    return valid_port(destination_port());
}
