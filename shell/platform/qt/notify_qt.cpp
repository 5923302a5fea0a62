// The notification and the tray icon on the session bus: org.freedesktop.Notifications for the
// arrival, org.kde.StatusNotifierItem (registered with the StatusNotifierWatcher) with a
// com.canonical.dbusmenu menu for the tray. Every call is asynchronous: an absent service gives
// an error reply later, which is dropped. The bus is not started for us: without an address
// (or the user's bus socket) nothing is sent.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QPointer>
#include <filesystem>
#include <mutex>

#include "core/icon_images.h"
#include "res/embedded.h"
#include "res/resource.h"
#include "shell/platform/notify.h"
#include "shell/platform/qt/window_qt.h"

// The bus's structures that Qt does not know by itself.
struct SniPixmap {
  int width = 0;
  int height = 0;
  QByteArray argb;  // ARGB32, network byte order
};
using SniPixmaps = QList<SniPixmap>;
struct SniToolTip {
  QString iconName;
  SniPixmaps pixmaps;
  QString title;
  QString text;
};
struct MenuLayout {
  int id = 0;
  QVariantMap properties;
  QList<QDBusVariant> children;  // each a MenuLayout
};
struct MenuItemProperties {
  int id = 0;
  QVariantMap properties;
};
using MenuItemPropertiesList = QList<MenuItemProperties>;
Q_DECLARE_METATYPE(SniPixmap)
Q_DECLARE_METATYPE(SniToolTip)
Q_DECLARE_METATYPE(MenuLayout)
Q_DECLARE_METATYPE(MenuItemProperties)

QDBusArgument& operator<<(QDBusArgument& arg, const SniPixmap& p) {
  arg.beginStructure();
  arg << p.width << p.height << p.argb;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, SniPixmap& p) {
  arg.beginStructure();
  arg >> p.width >> p.height >> p.argb;
  arg.endStructure();
  return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const SniToolTip& t) {
  arg.beginStructure();
  arg << t.iconName << t.pixmaps << t.title << t.text;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, SniToolTip& t) {
  arg.beginStructure();
  arg >> t.iconName >> t.pixmaps >> t.title >> t.text;
  arg.endStructure();
  return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const MenuLayout& m) {
  arg.beginStructure();
  arg << m.id << m.properties;
  arg.beginArray(QMetaType::fromType<QDBusVariant>());
  for (const QDBusVariant& child : m.children) arg << child;
  arg.endArray();
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuLayout& m) {
  arg.beginStructure();
  arg >> m.id >> m.properties;
  arg.beginArray();
  m.children.clear();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    m.children.append(child);
  }
  arg.endArray();
  arg.endStructure();
  return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const MenuItemProperties& m) {
  arg.beginStructure();
  arg << m.id << m.properties;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuItemProperties& m) {
  arg.beginStructure();
  arg >> m.id >> m.properties;
  arg.endStructure();
  return arg;
}

namespace tovik::qtnotify {

const QString kNotificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");
const QString kMenuPath = QStringLiteral("/MenuBar");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kIntrospectable = QStringLiteral("org.freedesktop.DBus.Introspectable");
const QString kAppId = QStringLiteral("org.tovik.Tovik");

// The session bus when there is one to reach; never one that would be started for us.
std::optional<QDBusConnection> Bus() {
  static const bool reachable = [] {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    std::error_code error;
    return !runtime.isEmpty() &&
           std::filesystem::exists(std::filesystem::path(runtime.toStdString()) / "bus", error);
  }();
  if (!reachable || QCoreApplication::instance() == nullptr) return std::nullopt;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  return bus;
}

void RegisterBusTypes() {
  static const bool done = [] {
    qDBusRegisterMetaType<SniPixmap>();
    qDBusRegisterMetaType<SniPixmaps>();
    qDBusRegisterMetaType<SniToolTip>();
    qDBusRegisterMetaType<MenuLayout>();
    qDBusRegisterMetaType<MenuItemProperties>();
    qDBusRegisterMetaType<MenuItemPropertiesList>();
    return true;
  }();
  (void)done;
}

// Runs fn on the GUI thread from the message loop (held back while a network wait runs),
// through the dispatch boundary.
void DeliverFromLoop(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  QMetaObject::invokeMethod(
      app,
      [fn = std::move(fn)]() mutable {
        qtlayer::PostToLoop(
            nullptr, [fn = std::move(fn)] { backend::CallGuarded(Message(Msg::Command), fn); });
      },
      Qt::QueuedConnection);
}

// The GUI thread's view of what the user may ask for; read on that thread only.
DesktopEvents* g_events = nullptr;

QString MenuLabel(const std::string& text) {
  // "&" marks the access key in window texts, "_" on the bus; "&&" is a plain "&".
  QString label;
  const QString from = ToQ(text);
  for (qsizetype i = 0; i < from.size(); ++i) {
    if (from[i] == u'&' && i + 1 < from.size() && from[i + 1] == u'&') {
      label += u'&';
      ++i;
    } else if (from[i] == u'&') {
      label += u'_';
    } else if (from[i] == u'_') {
      label += QStringLiteral("__");
    } else {
      label += from[i];
    }
  }
  return label;
}

SniPixmaps TrayPixmaps(bool mailFound) {
  SniPixmaps pixmaps;
  const auto file =
      FindEmbeddedResource(ResourceKind::trayIcon, mailFound ? IDB_GOTMAIL : IDB_NOMAIL);
  const auto images = IconFileImages(file);
  if (!images) return pixmaps;
  for (const IconFileImage& image : *images) {
    const QImage decoded =
        QImage::fromData(image.bytes.data(), static_cast<int>(image.bytes.size()))
            .convertToFormat(QImage::Format_ARGB32);
    if (decoded.isNull()) continue;
    SniPixmap pixmap{decoded.width(), decoded.height(), {}};
    pixmap.argb.reserve(static_cast<qsizetype>(decoded.width()) * decoded.height() * 4);
    for (int y = 0; y < decoded.height(); ++y) {
      const auto* row = reinterpret_cast<const QRgb*>(decoded.constScanLine(y));
      for (int x = 0; x < decoded.width(); ++x) {
        pixmap.argb.append(static_cast<char>(qAlpha(row[x])));
        pixmap.argb.append(static_cast<char>(qRed(row[x])));
        pixmap.argb.append(static_cast<char>(qGreen(row[x])));
        pixmap.argb.append(static_cast<char>(qBlue(row[x])));
      }
    }
    pixmaps.append(pixmap);
  }
  return pixmaps;
}

// ---- the tray item and its menu, answered from whatever thread the bus calls in ----

class TrayItem : public QDBusVirtualObject {
 public:
  struct State {
    TrayState tray;
    SniPixmaps pixmaps;
    std::vector<TrayMenuEntry> menu;
    unsigned revision = 1;
  };

  void Set(const std::vector<TrayMenuEntry>* menu, const TrayState& tray) {
    std::lock_guard lock(mutex_);
    if (menu != nullptr) {
      state_.menu = *menu;
      ++state_.revision;
    }
    if (state_.pixmaps.isEmpty() || state_.tray.mailFound != tray.mailFound) {
      state_.pixmaps = TrayPixmaps(tray.mailFound);
    }
    state_.tray = tray;
  }

  unsigned Revision() {
    std::lock_guard lock(mutex_);
    return state_.revision;
  }

  QString introspect(const QString& path) const override {
    if (path == kMenuPath) {
      return QStringLiteral(
          "<interface name=\"com.canonical.dbusmenu\">"
          "<property name=\"Version\" type=\"u\" access=\"read\"/>"
          "<property name=\"TextDirection\" type=\"s\" access=\"read\"/>"
          "<property name=\"Status\" type=\"s\" access=\"read\"/>"
          "<property name=\"IconThemePath\" type=\"as\" access=\"read\"/>"
          "<method name=\"GetLayout\"><arg type=\"i\" direction=\"in\"/>"
          "<arg type=\"i\" direction=\"in\"/><arg type=\"as\" direction=\"in\"/>"
          "<arg type=\"u\" direction=\"out\"/><arg type=\"(ia{sv}av)\" direction=\"out\"/>"
          "</method>"
          "<method name=\"GetGroupProperties\"><arg type=\"ai\" direction=\"in\"/>"
          "<arg type=\"as\" direction=\"in\"/><arg type=\"a(ia{sv})\" direction=\"out\"/>"
          "</method>"
          "<method name=\"GetProperty\"><arg type=\"i\" direction=\"in\"/>"
          "<arg type=\"s\" direction=\"in\"/><arg type=\"v\" direction=\"out\"/></method>"
          "<method name=\"Event\"><arg type=\"i\" direction=\"in\"/>"
          "<arg type=\"s\" direction=\"in\"/><arg type=\"v\" direction=\"in\"/>"
          "<arg type=\"u\" direction=\"in\"/></method>"
          "<method name=\"EventGroup\"><arg type=\"a(isvu)\" direction=\"in\"/>"
          "<arg type=\"ai\" direction=\"out\"/></method>"
          "<method name=\"AboutToShow\"><arg type=\"i\" direction=\"in\"/>"
          "<arg type=\"b\" direction=\"out\"/></method>"
          "<method name=\"AboutToShowGroup\"><arg type=\"ai\" direction=\"in\"/>"
          "<arg type=\"ai\" direction=\"out\"/><arg type=\"ai\" direction=\"out\"/></method>"
          "<signal name=\"ItemsPropertiesUpdated\"><arg type=\"a(ia{sv})\"/>"
          "<arg type=\"a(ias)\"/></signal>"
          "<signal name=\"LayoutUpdated\"><arg type=\"u\"/><arg type=\"i\"/></signal>"
          "</interface>");
    }
    return QStringLiteral(
        "<interface name=\"org.kde.StatusNotifierItem\">"
        "<property name=\"Category\" type=\"s\" access=\"read\"/>"
        "<property name=\"Id\" type=\"s\" access=\"read\"/>"
        "<property name=\"Title\" type=\"s\" access=\"read\"/>"
        "<property name=\"Status\" type=\"s\" access=\"read\"/>"
        "<property name=\"WindowId\" type=\"i\" access=\"read\"/>"
        "<property name=\"IconName\" type=\"s\" access=\"read\"/>"
        "<property name=\"IconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
        "<property name=\"OverlayIconName\" type=\"s\" access=\"read\"/>"
        "<property name=\"AttentionIconName\" type=\"s\" access=\"read\"/>"
        "<property name=\"ToolTip\" type=\"(sa(iiay)ss)\" access=\"read\"/>"
        "<property name=\"ItemIsMenu\" type=\"b\" access=\"read\"/>"
        "<property name=\"Menu\" type=\"o\" access=\"read\"/>"
        "<method name=\"Activate\"><arg type=\"i\" direction=\"in\"/>"
        "<arg type=\"i\" direction=\"in\"/></method>"
        "<method name=\"SecondaryActivate\"><arg type=\"i\" direction=\"in\"/>"
        "<arg type=\"i\" direction=\"in\"/></method>"
        "<method name=\"ContextMenu\"><arg type=\"i\" direction=\"in\"/>"
        "<arg type=\"i\" direction=\"in\"/></method>"
        "<method name=\"Scroll\"><arg type=\"i\" direction=\"in\"/>"
        "<arg type=\"s\" direction=\"in\"/></method>"
        "<signal name=\"NewTitle\"/><signal name=\"NewIcon\"/><signal name=\"NewToolTip\"/>"
        "<signal name=\"NewStatus\"><arg type=\"s\"/></signal>"
        "</interface>");
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    QDBusConnection bus(connection);
    const QString member = message.member();
    const QList<QVariant> args = message.arguments();
    if (message.interface() == kIntrospectable) {
      bus.send(message.createReply(
          QStringLiteral("<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object "
                         "Introspection 1.0//EN\" "
                         "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">"
                         "<node>") +
          introspect(message.path()) + QStringLiteral("</node>")));
      return true;
    }
    if (message.path() == kMenuPath) return HandleMenu(message, bus);
    if (message.interface() == kPropertiesInterface) {
      const QVariantMap all = ItemProperties();
      if (member == u"GetAll") {
        bus.send(message.createReply(all));
        return true;
      }
      if (member == u"Get" && args.size() == 2 && all.contains(args[1].toString())) {
        bus.send(message.createReply(QVariant::fromValue(QDBusVariant(all[args[1].toString()]))));
        return true;
      }
      bus.send(
          message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("no such property")));
      return true;
    }
    if (member == u"Activate") {
      DeliverFromLoop([] {
        if (g_events != nullptr) g_events->OnTrayActivate();
      });
    } else if (member != u"SecondaryActivate" && member != u"ContextMenu" && member != u"Scroll") {
      return false;
    }
    bus.send(message.createReply());
    return true;
  }

 private:
  QVariantMap ItemProperties() {
    std::lock_guard lock(mutex_);
    QVariantMap p;
    p[QStringLiteral("Category")] = QStringLiteral("Communications");
    p[QStringLiteral("Id")] = QStringLiteral("tovik");
    p[QStringLiteral("Title")] = ToQ(state_.tray.title);
    p[QStringLiteral("Status")] = QStringLiteral("Active");
    p[QStringLiteral("WindowId")] = 0;
    p[QStringLiteral("IconName")] = QString();
    p[QStringLiteral("IconPixmap")] = QVariant::fromValue(state_.pixmaps);
    p[QStringLiteral("OverlayIconName")] = QString();
    p[QStringLiteral("AttentionIconName")] = QString();
    p[QStringLiteral("ToolTip")] = QVariant::fromValue(
        SniToolTip{QString(), state_.pixmaps, ToQ(state_.tray.title), ToQ(state_.tray.tooltip)});
    p[QStringLiteral("ItemIsMenu")] = false;
    p[QStringLiteral("Menu")] = QVariant::fromValue(QDBusObjectPath(kMenuPath));
    return p;
  }

  // Ids: 0 the root, n the menu's entry n - 1.
  QVariantMap EntryProperties(int id) const {
    QVariantMap p;
    if (id == 0) {
      p[QStringLiteral("children-display")] = QStringLiteral("submenu");
      return p;
    }
    const TrayMenuEntry& entry = state_.menu[static_cast<std::size_t>(id - 1)];
    if (entry.command == 0) {
      p[QStringLiteral("type")] = QStringLiteral("separator");
    } else {
      p[QStringLiteral("label")] = MenuLabel(entry.text);
      p[QStringLiteral("enabled")] = true;
      p[QStringLiteral("visible")] = true;
    }
    return p;
  }
  bool IsEntry(int id) const { return id >= 0 && id <= static_cast<int>(state_.menu.size()); }

  void Clicked(int id) {
    if (id <= 0 || id > static_cast<int>(state_.menu.size())) return;
    const unsigned command = state_.menu[static_cast<std::size_t>(id - 1)].command;
    if (command == 0) return;
    DeliverFromLoop([command] {
      if (g_events != nullptr) g_events->OnTrayCommand(command);
    });
  }

  bool HandleMenu(const QDBusMessage& message, QDBusConnection& bus) {
    std::lock_guard lock(mutex_);
    const QString member = message.member();
    const QList<QVariant> args = message.arguments();
    auto invalid = [&] {
      bus.send(message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("no such item")));
      return true;
    };
    if (message.interface() == kPropertiesInterface) {
      QVariantMap p;
      p[QStringLiteral("Version")] = 3u;
      p[QStringLiteral("TextDirection")] = QStringLiteral("ltr");
      p[QStringLiteral("Status")] = QStringLiteral("normal");
      p[QStringLiteral("IconThemePath")] = QStringList();
      if (member == u"GetAll") {
        bus.send(message.createReply(p));
      } else if (member == u"Get" && args.size() == 2 && p.contains(args[1].toString())) {
        bus.send(message.createReply(QVariant::fromValue(QDBusVariant(p[args[1].toString()]))));
      } else {
        return invalid();
      }
      return true;
    }
    if (member == u"GetLayout" && args.size() == 3) {
      const int parent = args[0].toInt();
      if (!IsEntry(parent)) return invalid();
      MenuLayout layout{parent, EntryProperties(parent), {}};
      if (parent == 0 && args[1].toInt() != 0) {
        for (int id = 1; id <= static_cast<int>(state_.menu.size()); ++id) {
          layout.children.append(
              QDBusVariant(QVariant::fromValue(MenuLayout{id, EntryProperties(id), {}})));
        }
      }
      QDBusMessage reply = message.createReply();
      reply << QVariant::fromValue(state_.revision) << QVariant::fromValue(layout);
      bus.send(reply);
      return true;
    }
    if (member == u"GetGroupProperties" && args.size() == 2) {
      MenuItemPropertiesList list;
      for (int id : qdbus_cast<QList<int>>(args[0])) {
        if (IsEntry(id)) list.append(MenuItemProperties{id, EntryProperties(id)});
      }
      bus.send(message.createReply(QVariant::fromValue(list)));
      return true;
    }
    if (member == u"GetProperty" && args.size() == 2) {
      const int id = args[0].toInt();
      if (!IsEntry(id)) return invalid();
      const QVariantMap p = EntryProperties(id);
      const QString name = args[1].toString();
      if (!p.contains(name)) return invalid();
      bus.send(message.createReply(QVariant::fromValue(QDBusVariant(p[name]))));
      return true;
    }
    if (member == u"Event" && args.size() == 4) {
      if (!IsEntry(args[0].toInt())) return invalid();
      if (args[1].toString() == u"clicked") Clicked(args[0].toInt());
      bus.send(message.createReply());
      return true;
    }
    if (member == u"EventGroup" && args.size() == 1) {
      QList<int> missing;
      const QDBusArgument events = args[0].value<QDBusArgument>();
      events.beginArray();
      while (!events.atEnd()) {
        int id = 0;
        QString kind;
        QDBusVariant data;
        uint timestamp = 0;
        events.beginStructure();
        events >> id >> kind >> data >> timestamp;
        events.endStructure();
        if (!IsEntry(id))
          missing.append(id);
        else if (kind == u"clicked")
          Clicked(id);
      }
      events.endArray();
      bus.send(message.createReply(QVariant::fromValue(missing)));
      return true;
    }
    if (member == u"AboutToShow" && args.size() == 1) {
      bus.send(message.createReply(false));
      return true;
    }
    if (member == u"AboutToShowGroup" && args.size() == 1) {
      QDBusMessage reply = message.createReply();
      reply << QVariant::fromValue(QList<int>()) << QVariant::fromValue(QList<int>());
      bus.send(reply);
      return true;
    }
    return false;
  }

  std::mutex mutex_;
  State state_;
};

// ---- the GUI thread's side: registration, signals from the bus, the notification ----

class DesktopBus : public QObject {
  Q_OBJECT

 public:
  DesktopBus() {
    RegisterBusTypes();
    if (auto bus = Bus()) {
      bus->connect(QString(), kNotificationsPath, kNotificationsService,
                   QStringLiteral("ActionInvoked"), this,
                   SLOT(OnActionInvoked(uint, QString, QDBusMessage)));
      bus->connect(QString(), kNotificationsPath, kNotificationsService,
                   QStringLiteral("NotificationClosed"), this,
                   SLOT(OnNotificationClosed(uint, uint, QDBusMessage)));
      AskCapabilities(*bus);
    }
  }

  void ShowTray(const std::vector<TrayMenuEntry>& menu, const TrayState& state) {
    item_.Set(&menu, state);
    auto bus = Bus();
    if (!bus) return;
    if (!registered_) {
      registered_ = bus->registerVirtualObject(kItemPath, &item_) &&
                    bus->registerVirtualObject(kMenuPath, &item_);
      bus->connect(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                   QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"), this,
                   SLOT(OnNameOwnerChanged(QString, QString, QString)));
    }
    trayShown_ = true;
    RegisterWithWatcher(*bus);
    Signal(*bus, kMenuPath, kMenuInterface, QStringLiteral("LayoutUpdated"),
           {QVariant::fromValue(item_.Revision()), QVariant::fromValue(0)});
  }

  void SetTray(const TrayState& state) {
    item_.Set(nullptr, state);
    auto bus = Bus();
    if (!bus || !trayShown_) return;
    Signal(*bus, kItemPath, kItemInterface, QStringLiteral("NewIcon"));
    Signal(*bus, kItemPath, kItemInterface, QStringLiteral("NewToolTip"));
  }

  void RemoveTray() {
    trayShown_ = false;
    if (auto bus = Bus(); bus && registered_) {
      bus->unregisterObject(kItemPath);
      bus->unregisterObject(kMenuPath);
      registered_ = false;
    }
  }

  // One notification at a time: each replaces the last one's id, shown or not, so the
  // desktop never holds two of ours even when a withdrawal was lost.
  void Notify(std::string_view summary, std::string_view body) {
    auto bus = Bus();
    if (!bus) return;
    withdrawWanted_ = false;
    QVariantMap hints;
    hints[QStringLiteral("desktop-entry")] = kAppId;
    hints[QStringLiteral("category")] = QStringLiteral("email.arrived");
    QString text = ToQ(body);
    if (bodyMarkup_) text = text.toHtmlEscaped();
    QDBusMessage call = QDBusMessage::createMethodCall(
        kNotificationsService, kNotificationsPath, kNotificationsService, QStringLiteral("Notify"));
    call << QStringLiteral("Tovik") << QVariant::fromValue(lastId_) << kAppId << ToQ(summary)
         << text << QStringList{QStringLiteral("default"), QStringLiteral("開く")} << hints << -1;
    const unsigned generation = ++generation_;
    pending_ = true;
    auto* watcher = new QDBusPendingCallWatcher(bus->asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, generation] {
      watcher->deleteLater();
      if (generation != generation_) return;
      pending_ = false;
      const QDBusPendingReply<uint> reply = *watcher;
      if (reply.isError()) return;
      lastId_ = reply.value();
      sender_ = reply.reply().service();
      shown_ = lastId_ != 0;
      if (withdrawWanted_) Withdraw();
    });
  }

  void Withdraw() {
    if (pending_) {
      withdrawWanted_ = true;  // when its id comes
      return;
    }
    withdrawWanted_ = false;
    if (!shown_) return;
    shown_ = false;
    auto bus = Bus();
    if (!bus) return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kNotificationsService, kNotificationsPath,
                                       kNotificationsService, QStringLiteral("CloseNotification"));
    call << QVariant::fromValue(lastId_);
    bus->asyncCall(call);
  }

 private slots:
  // Only the service that showed ours speaks for it; another client's signal is no click.
  void OnActionInvoked(uint id, const QString& action, const QDBusMessage& message) {
    if (id == 0 || id != lastId_ || message.service() != sender_ || action != u"default") return;
    DeliverFromLoop([] {
      if (g_events != nullptr) g_events->OnNotificationClicked();
    });
  }
  void OnNotificationClosed(uint id, uint, const QDBusMessage& message) {
    if (id != 0 && id == lastId_ && message.service() == sender_) shown_ = false;
  }
  void OnNameOwnerChanged(const QString& name, const QString&, const QString& newOwner) {
    // A tray that starts (or restarts) after us: the item is registered with it again.
    if (name != kWatcherService || newOwner.isEmpty() || !trayShown_) return;
    if (auto bus = Bus()) RegisterWithWatcher(*bus);
  }

 private:
  void RegisterWithWatcher(QDBusConnection& bus) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherService,
                                       QStringLiteral("RegisterStatusNotifierItem"));
    call << bus.baseService();
    bus.asyncCall(call);
  }

  void AskCapabilities(QDBusConnection& bus) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kNotificationsService, kNotificationsPath,
                                       kNotificationsService, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
      watcher->deleteLater();
      const QDBusPendingReply<QStringList> reply = *watcher;
      if (!reply.isError()) bodyMarkup_ = reply.value().contains(QStringLiteral("body-markup"));
    });
  }

  static void Signal(QDBusConnection& bus, const QString& path, const QString& interface,
                     const QString& name, const QList<QVariant>& args = {}) {
    QDBusMessage signal = QDBusMessage::createSignal(path, interface, name);
    signal.setArguments(args);
    bus.send(signal);
  }

  TrayItem item_;
  bool registered_ = false;
  bool trayShown_ = false;
  uint lastId_ = 0;       // our last notification's id, 0 before the first
  bool shown_ = false;    // it is still on show, as far as we know
  bool pending_ = false;  // its Notify has had no answer yet
  QString sender_;        // the unique name of the service that showed it
  bool withdrawWanted_ = false;
  bool bodyMarkup_ = false;
  unsigned generation_ = 0;
};

DesktopBus& TheDesktopBus() {
  static auto* bus = new DesktopBus;  // lives as long as the process, as the bus does
  return *bus;
}

}  // namespace tovik::qtnotify

namespace tovik {

using qtnotify::g_events;
using qtnotify::TheDesktopBus;

void ShowTrayIcon(DesktopEvents& events, const std::vector<TrayMenuEntry>& menu,
                  const TrayState& state) {
  g_events = &events;
  TheDesktopBus().ShowTray(menu, state);
}

void SetTrayState(const TrayState& state) {
  TheDesktopBus().SetTray(state);
}

void RemoveTrayIcon() {
  g_events = nullptr;
  TheDesktopBus().RemoveTray();
  TheDesktopBus().Withdraw();
}

void ShowMailNotification(std::string_view summary, std::string_view body) {
  TheDesktopBus().Notify(summary, body);
}

void WithdrawMailNotification() {
  TheDesktopBus().Withdraw();
}

}  // namespace tovik

#include "notify_qt.moc"
