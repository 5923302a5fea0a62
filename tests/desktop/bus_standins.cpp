#include "tests/desktop/bus_standins.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QObject>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include "shell/platform/test_access.h"
#include "tests/support/test_env.h"

namespace tovik::bustest {

using namespace std::chrono_literals;

namespace {

const QString kNotifications = QStringLiteral("org.freedesktop.Notifications");
const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

}  // namespace

// Counts the item's signals for the watcher; the bus calls its slots by name.
class ItemSignals : public QObject {
  Q_OBJECT
 public:
  explicit ItemSignals(StandInWatcher& watcher) : watcher_(watcher) {}
 public slots:
  void NewIcon() { ++watcher_.newIcons; }
  void NewToolTip() { ++watcher_.newToolTips; }

 private:
  StandInWatcher& watcher_;
};

PrivateBus::PrivateBus() {
  dir_ = test::MakeTempDirectory("tovik-bus.").string();
  if (dir_.empty()) {
    error_ = "no temporary directory";
    return;
  }
  const std::string config = dir_ + "/bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << dir_
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  int out[2];
  if (pipe(out) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(out[0]);  // first: it may be the 3 that the address goes to
    dup2(out[1], 3);
    if (out[1] != 3) close(out[1]);
    const std::string configArg = "--config-file=" + config;
    execlp("dbus-daemon", "dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile",
           "--print-address=3", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    error_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  // The address comes as one line once the daemon listens.
  std::string line;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (line.find('\n') == std::string::npos) {
    error_ = "dbus-daemon gave no address";
    return;
  }
  address_ = line.substr(0, line.find('\n'));
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
      ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!ended) usleep(10000);
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

StandInConnection::StandInConnection(const std::string& address)
    : name_([] {
        static std::atomic<int> count{0};
        return QStringLiteral("tovik-standin-%1").arg(++count);
      }()),
      bus_(QDBusConnection::connectToBus(QString::fromStdString(address), name_)) {
  if (bus_.isConnected()) {
    // A tray or notification service is a client of the bus like any other.
    CallAndWait(bus_, QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                     QStringLiteral("/org/freedesktop/DBus"),
                                                     QStringLiteral("org.freedesktop.DBus"),
                                                     QStringLiteral("GetId")));
  }
}

StandInConnection::~StandInConnection() {
  QDBusConnection::disconnectFromBus(name_);
}

std::optional<QDBusMessage> CallAndWait(QDBusConnection& conn, const QDBusMessage& call) {
  QDBusPendingCall pending = conn.asyncCall(call, 5000);
  QDBusPendingCallWatcher watcher(pending);
  if (!test::RunUntil([&] { return watcher.isFinished(); }, 5s)) return std::nullopt;
  return watcher.reply();
}

// ---- notifications ----

StandInNotifications::StandInNotifications(StandInConnection& conn, bool silent)
    : conn_(conn), silent_(silent) {
  ok_ = conn_.bus().registerVirtualObject(kNotificationsPath, this) &&
        conn_.bus().registerService(kNotifications);
}

StandInNotifications::~StandInNotifications() {
  conn_.bus().unregisterService(kNotifications);
  conn_.bus().unregisterObject(kNotificationsPath);
}

void StandInNotifications::Invoke(uint id, const QString& action) {
  QDBusMessage signal = QDBusMessage::createSignal(kNotificationsPath, kNotifications,
                                                   QStringLiteral("ActionInvoked"));
  signal << QVariant::fromValue(id) << action;
  conn_.bus().send(signal);
}

QString StandInNotifications::introspect(const QString&) const {
  return QStringLiteral("<interface name=\"org.freedesktop.Notifications\"/>");
}

bool StandInNotifications::handleMessage(const QDBusMessage& message,
                                         const QDBusConnection& connection) {
  QDBusConnection bus(connection);
  const QList<QVariant> args = message.arguments();
  if (message.member() == u"Notify" && args.size() == 8) {
    NotifyCall call;
    call.appName = args[0].toString();
    call.replacesId = args[1].toUInt();
    call.appIcon = args[2].toString();
    call.summary = args[3].toString();
    call.body = args[4].toString();
    call.actions = args[5].toStringList();
    call.hints = qdbus_cast<QVariantMap>(args[6]);
    call.expireTimeout = args[7].toInt();
    call.sender = message.service();
    notifies.push_back(call);
    if (!silent_) {
      bus.send(message.createReply(
          QVariant::fromValue(call.replacesId != 0 ? call.replacesId : nextId_++)));
    }
    return true;
  }
  if (message.member() == u"CloseNotification" && args.size() == 1) {
    closes.push_back(args[0].toUInt());
    if (!silent_) bus.send(message.createReply());
    return true;
  }
  ++otherCalls;
  if (silent_) return true;
  if (message.member() == u"GetCapabilities") {
    bus.send(message.createReply(QStringList{QStringLiteral("actions"), QStringLiteral("body")}));
    return true;
  }
  if (message.member() == u"GetServerInformation") {
    QDBusMessage reply = message.createReply();
    reply << QStringLiteral("stand-in") << QStringLiteral("tests") << QStringLiteral("1")
          << QStringLiteral("1.2");
    bus.send(reply);
    return true;
  }
  return false;
}

// ---- the tray's watcher ----

StandInWatcher::StandInWatcher(StandInConnection& conn) : conn_(conn) {
  signals_ = new ItemSignals(*this);
  ok_ = conn_.bus().registerVirtualObject(kWatcherPath, this) &&
        conn_.bus().registerService(kWatcher) &&
        conn_.bus().connect(QString(), QStringLiteral("/StatusNotifierItem"),
                            QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("NewIcon"),
                            signals_, SLOT(NewIcon())) &&
        conn_.bus().connect(QString(), QStringLiteral("/StatusNotifierItem"),
                            QStringLiteral("org.kde.StatusNotifierItem"),
                            QStringLiteral("NewToolTip"), signals_, SLOT(NewToolTip()));
}

StandInWatcher::~StandInWatcher() {
  conn_.bus().unregisterService(kWatcher);
  conn_.bus().unregisterObject(kWatcherPath);
  delete signals_;
}

QString StandInWatcher::introspect(const QString&) const {
  return QStringLiteral("<interface name=\"org.kde.StatusNotifierWatcher\"/>");
}

bool StandInWatcher::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
  QDBusConnection bus(connection);
  if (message.member() == u"RegisterStatusNotifierItem" && message.arguments().size() == 1) {
    registrations.push_back({message.arguments()[0].toString(), message.service()});
    bus.send(message.createReply());
    return true;
  }
  return false;
}

// ---- reading the item as a tray does ----

std::optional<QVariantMap> ItemProperties(QDBusConnection& conn, const QString& service) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      service, QStringLiteral("/StatusNotifierItem"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
  call << QStringLiteral("org.kde.StatusNotifierItem");
  const auto reply = CallAndWait(conn, call);
  if (!reply || reply->type() != QDBusMessage::ReplyMessage || reply->arguments().size() != 1) {
    return std::nullopt;
  }
  return qdbus_cast<QVariantMap>(reply->arguments()[0]);
}

namespace {
std::vector<ItemPixmap> ReadPixmaps(const QDBusArgument& arg) {
  std::vector<ItemPixmap> pixmaps;
  arg.beginArray();
  while (!arg.atEnd()) {
    ItemPixmap p;
    arg.beginStructure();
    arg >> p.width >> p.height >> p.argb;
    arg.endStructure();
    pixmaps.push_back(p);
  }
  arg.endArray();
  return pixmaps;
}
}  // namespace

std::vector<ItemPixmap> ItemPixmaps(const QVariant& property) {
  return ReadPixmaps(property.value<QDBusArgument>());
}

std::pair<QString, QString> ItemToolTip(const QVariant& property) {
  const QDBusArgument arg = property.value<QDBusArgument>();
  QString icon, title, text;
  arg.beginStructure();
  arg >> icon;
  ReadPixmaps(arg);
  arg >> title >> text;
  arg.endStructure();
  return {title, text};
}

std::optional<std::vector<MenuEntry>> MenuEntries(QDBusConnection& conn, const QString& service,
                                                  const QString& path) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      service, path, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"));
  call << 0 << -1 << QStringList();
  const auto reply = CallAndWait(conn, call);
  if (!reply || reply->type() != QDBusMessage::ReplyMessage || reply->arguments().size() != 2) {
    return std::nullopt;
  }
  const QDBusArgument layout = reply->arguments()[1].value<QDBusArgument>();
  int rootId = -1;
  QVariantMap rootProperties;
  std::vector<MenuEntry> entries;
  layout.beginStructure();
  layout >> rootId >> rootProperties;
  layout.beginArray();
  while (!layout.atEnd()) {
    QDBusVariant child;
    layout >> child;
    const QDBusArgument item = child.variant().value<QDBusArgument>();
    MenuEntry entry;
    item.beginStructure();
    item >> entry.id >> entry.properties;
    item.beginArray();
    while (!item.atEnd()) {
      QDBusVariant grandchild;
      item >> grandchild;
    }
    item.endArray();
    item.endStructure();
    entries.push_back(entry);
  }
  layout.endArray();
  layout.endStructure();
  return entries;
}

}  // namespace tovik::bustest

#include "bus_standins.moc"
