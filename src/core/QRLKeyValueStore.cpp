#include "QRLKeyValueStore.h"

#include "QRLLog.h"
#include "QRLPaths.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <cmath>

namespace {

// Whole JSON numbers come back as integers, so a stored 8080 reads as 8080, not 8080.0.
QVariant from_json(const QJsonValue &value)
{
    if (value.isDouble()) {
        const double d = value.toDouble();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15)
            return QVariant(static_cast<qlonglong>(d));
        return QVariant(d);
    }
    if (value.isArray()) {
        QVariantList list;
        for (const QJsonValue &element : value.toArray())
            list << from_json(element);
        return list;
    }
    if (value.isObject()) {
        QVariantMap map;
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            map.insert(it.key(), from_json(it.value()));
        return map;
    }
    return value.toVariant();
}

bool read_json(QIODevice &device, QSettings::SettingsMap &map)
{
    const QByteArray data = device.readAll();
    if (data.trimmed().isEmpty())
        return true;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it)
        map.insert(it.key(), from_json(it.value()));
    return true;
}

bool write_json(QIODevice &device, const QSettings::SettingsMap &map)
{
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it)
        object.insert(it.key(), QJsonValue::fromVariant(it.value()));
    return device.write(QJsonDocument(object).toJson(QJsonDocument::Indented)) >= 0;
}

QSettings::Format json_format()
{
    static const QSettings::Format format =
        QSettings::registerFormat(QStringLiteral("json"), read_json, write_json);
    return format;
}

QString qualified(const QString &key)
{
    return QStringLiteral("qrl:") + key;
}

// Equal as stored: a boolean is never the same as a number.
bool same_value(const QVariant &a, const QVariant &b)
{
    if (a.isValid() != b.isValid())
        return false;
    if ((a.typeId() == QMetaType::Bool) != (b.typeId() == QMetaType::Bool))
        return false;
    return a == b;
}

QMutex g_store_mutex;
std::unique_ptr<QRLKeyValueStore> g_store;

} // namespace

QRLKeyValueStore::QRLKeyValueStore()
    : QRLKeyValueStore(QRLPaths::config_dir() + QStringLiteral("/Quarlo.json"))
{}

QRLKeyValueStore::QRLKeyValueStore(const QString &file_path)
    : m_settings(std::make_unique<QSettings>(file_path, json_format())),
      m_flush_context(std::make_unique<QObject>())
{}

QRLKeyValueStore::~QRLKeyValueStore()
{
    flush();
}

namespace {

// What can still be read from a damaged file: its simple values ("qrl:username": "ada", the
// per-box switches) and the box folders (QRLFileSyncFolders), so that the keychain sign-in and
// each box's own folder survive. Lists and the rest are lost.
QSettings::SettingsMap salvage(const QByteArray &data)
{
    QSettings::SettingsMap map;
    const QString text = QString::fromUtf8(data);
    static const QRegularExpression simple(QStringLiteral(
        R"re("(qrl:[^"\\]+)"\s*:\s*("(?:[^"\\]|\\.)*"|true|false|-?[0-9]+(?:\.[0-9]+)?)\s*[,}\n])re"));
    for (auto it = simple.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QJsonDocument value = QJsonDocument::fromJson("[" + match.captured(2).toUtf8() + "]");
        if (value.isArray() && value.array().size() == 1)
            map.insert(match.captured(1), from_json(value.array().first()));
    }
    static const QRegularExpression folder(
        QStringLiteral(R"re("(user:[0-9]+:box:[0-9]+)"\s*:\s*"([A-Za-z0-9.\-]+)")re"));
    QVariantMap folders;
    for (auto it = folder.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        folders.insert(match.captured(1), match.captured(2));
    }
    if (!folders.isEmpty())
        map.insert(QStringLiteral("qrl:file_sync_folders"), folders);
    return map;
}

} // namespace

bool QRLKeyValueStore::keep_damaged_file()
{
    // QSettings treats a file it cannot parse as empty and would replace it with the few keys
    // written since: every stored preference would be lost without a word. So look first. A
    // folder in the file's place would make every write fail: it is set aside the same way.
    const QString path = m_settings->fileName();
    QFile file(path);
    const bool is_folder = QFileInfo(path).isDir();
    if (!is_folder && !file.open(QIODevice::ReadOnly))
        return true; // no file yet (or unreadable, which QSettings reports itself)
    QSettings::SettingsMap ignored;
    QByteArray data;
    bool readable = false;
    if (!is_folder) {
        data = file.readAll();
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        readable = read_json(buffer, ignored);
        file.close();
    }
    QSettings::SettingsMap salvaged;
    if (!readable) {
        const QString stamp =
            QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
        QString kept = path + QStringLiteral(".broken-") + stamp;
        for (int n = 2; QFileInfo::exists(kept); ++n)
            kept =
                path + QStringLiteral(".broken-") + stamp + QLatin1Char('-') + QString::number(n);
        if (!QDir().rename(path, kept)) {
            qCWarning(lcCore).noquote() << "Preferences file" << path
                                        << "cannot be read and cannot be moved aside; it is "
                                           "left as it is and the change is not saved";
            return false;
        }
        qCWarning(lcCore).noquote()
            << "Preferences file" << path << "cannot be read; it was moved to" << kept
            << "and the preferences start afresh";
        m_set_aside_file = kept;
        salvaged = salvage(data);
    } else if (m_settings->status() == QSettings::NoError) {
        return true;
    }
    // A fresh QSettings: the old one keeps its read error for good, and after a move it must not
    // carry the state of the damaged file.
    m_settings.reset();
    m_settings = std::make_unique<QSettings>(path, json_format());
    for (auto it = salvaged.cbegin(); it != salvaged.cend(); ++it)
        m_settings->setValue(it.key(), it.value());
    return true;
}

QVariant QRLKeyValueStore::current(const QString &name) const
{
    const auto pending = m_pending.constFind(name);
    return pending != m_pending.cend() ? *pending : m_settings->value(name);
}

QString QRLKeyValueStore::set_aside_file() const
{
    QMutexLocker lock(&m_mutex);
    return m_set_aside_file;
}

QVariant QRLKeyValueStore::read(const QString &key) const
{
    if (key.isEmpty())
        return {};
    QMutexLocker lock(&m_mutex);
    return current(qualified(key));
}

QVariant QRLKeyValueStore::write(const QString &key, const QVariant &value)
{
    if (key.isEmpty())
        return {};
    const QString name = qualified(key);
    QMutexLocker lock(&m_mutex);
    // Rewriting the whole file for a value it already holds is what made start-up with many
    // boxes slow: such a write is dropped.
    if (same_value(current(name), value))
        return QVariant(true);
    if (m_pending.isEmpty() && !keep_damaged_file())
        return QVariant(false);
    m_pending.insert(name, value);
    if (m_flush_scheduled)
        return QVariant(true);
    m_flush_scheduled = true;
    if (QCoreApplication::instance())
        QMetaObject::invokeMethod(
            m_flush_context.get(), [this] { flush(); }, Qt::QueuedConnection);
    else
        flush_locked();
    return QVariant(true);
}

QVariant QRLKeyValueStore::write(const QString &key, const QVariant &value,
                                 const QVariant &default_value)
{
    if (key.isEmpty())
        return {};
    {
        QMutexLocker lock(&m_mutex);
        if (!current(qualified(key)).isValid() && same_value(value, default_value))
            return QVariant(true);
    }
    return write(key, value);
}

void QRLKeyValueStore::flush()
{
    QMutexLocker lock(&m_mutex);
    flush_locked();
}

void QRLKeyValueStore::flush_locked()
{
    m_flush_scheduled = false;
    if (m_pending.isEmpty())
        return;
    const QMap<QString, QVariant> pending = std::exchange(m_pending, {});
    for (auto it = pending.cbegin(); it != pending.cend(); ++it) {
        if (it->isValid())
            m_settings->setValue(it.key(), *it);
        else
            m_settings->remove(it.key());
    }
    // QSettings replaces the file atomically (temporary file, synced, renamed).
    m_settings->sync();
    if (m_settings->status() != QSettings::NoError)
        qCWarning(lcCore).noquote()
            << "Preferences file" << m_settings->fileName() << "could not be written";
}

QString QRLKeyValueStore::file_path() const
{
    return m_settings->fileName();
}

QRLKeyValueStore *qrl_store()
{
    QMutexLocker lock(&g_store_mutex);
    return g_store.get();
}

void qrl_install_store(std::unique_ptr<QRLKeyValueStore> store)
{
    QMutexLocker lock(&g_store_mutex);
    g_store = std::move(store);
}

bool qrl_truthy(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return false;
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    return true;
}
