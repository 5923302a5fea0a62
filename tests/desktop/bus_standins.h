// A session bus of the test's own (a dbus-daemon started and stopped by the test) and stand-ins
// for the desktop's services on it, each on a connection of its own in the test's process: the
// notification service and the tray's StatusNotifierWatcher. They record what the program
// asks of them.
#pragma once

#include <sys/types.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QString>
#include <QVariantMap>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tovik::bustest {

// dbus-daemon with a configuration of our own (no service is started on demand), listening
// in a directory of its own.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();  // stops the daemon by its PID (SIGTERM, then SIGKILL after 2 s)
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::string address_;
  std::string error_;
};

// A connection of a stand-in, closed (its names released) when the object goes.
class StandInConnection {
 public:
  explicit StandInConnection(const std::string& address);
  ~StandInConnection();
  StandInConnection(const StandInConnection&) = delete;
  StandInConnection& operator=(const StandInConnection&) = delete;
  QDBusConnection& bus() { return bus_; }

 private:
  QString name_;
  QDBusConnection bus_;
};

// Calls a method from conn and runs the event loop until the reply (at most 5 s): the program
// answers on the same thread.
std::optional<QDBusMessage> CallAndWait(QDBusConnection& conn, const QDBusMessage& call);

struct NotifyCall {
  QString appName;
  uint replacesId = 0;
  QString appIcon;
  QString summary;
  QString body;
  QStringList actions;
  QVariantMap hints;
  int expireTimeout = 0;
  QString sender;
};

// org.freedesktop.Notifications: records Notify and CloseNotification; ids from 1 up. With
// silent, it owns the name but never answers.
class StandInNotifications : public QDBusVirtualObject {
 public:
  StandInNotifications(StandInConnection& conn, bool silent = false);
  ~StandInNotifications() override;
  bool ok() const { return ok_; }

  std::vector<NotifyCall> notifies;
  std::vector<uint> closes;
  int otherCalls = 0;

  // The default action of notification id, as a click on it: the ActionInvoked signal.
  void Invoke(uint id, const QString& action = QStringLiteral("default"));

  QString introspect(const QString& path) const override;
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

 private:
  StandInConnection& conn_;
  bool silent_;
  bool ok_ = false;
  uint nextId_ = 1;
};

// org.kde.StatusNotifierWatcher: records each item's registration (its service and the
// connection that sent it) and counts the item's NewIcon and NewToolTip signals.
class StandInWatcher : public QDBusVirtualObject {
 public:
  explicit StandInWatcher(StandInConnection& conn);
  ~StandInWatcher() override;
  bool ok() const { return ok_; }

  struct Registration {
    QString service;
    QString sender;
  };
  std::vector<Registration> registrations;
  int newIcons = 0;
  int newToolTips = 0;

  QString introspect(const QString& path) const override;
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

 private:
  StandInConnection& conn_;
  bool ok_ = false;
  QObject* signals_ = nullptr;
};

// A tray's view of a StatusNotifierItem: its properties, read over the bus.
struct ItemPixmap {
  int width = 0;
  int height = 0;
  QByteArray argb;
};
std::optional<QVariantMap> ItemProperties(QDBusConnection& conn, const QString& service);
std::vector<ItemPixmap> ItemPixmaps(const QVariant& property);
// The tooltip's title and text.
std::pair<QString, QString> ItemToolTip(const QVariant& property);

// The menu's entries as the tray reads them with GetLayout: id and properties, root's children.
struct MenuEntry {
  int id = 0;
  QVariantMap properties;
};
std::optional<std::vector<MenuEntry>> MenuEntries(QDBusConnection& conn, const QString& service,
                                                  const QString& path);

}  // namespace tovik::bustest
