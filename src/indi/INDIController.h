#pragma once

#include "indi/INDIClientController.h"
#include "indi/INDIServerConnections.h"
#include "platform/dnssd/DNSSDService.h"

#include <QHash>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

class DNSSDBrowser;
class DNSSDResolver;
class INDIServerTable;
class INDIWindow;

/// The client side's hub: finds INDI servers by DNS-SD ("_indi._tcp"), keeps the servers the user adds by
/// hand (remembered across runs), connects each wanted server on a parser thread of its own, restarts
/// lost connections from a monitor thread, and drives the INDI window's server table and buttons.
/// Every client of its servers notifies the listeners registered with addDelegate().
///
/// Lives on the main thread; DNS-SD reports, the table and the buttons are handled there. Its end stops
/// browsing and the monitor and closes every connection.
class INDIController : public QObject, public INDIClientController {
    Q_OBJECT
public:
    /// What tests replace: the monitor's pause between passes and the way a connection is opened.
    struct Options {
        std::chrono::milliseconds monitorInterval = std::chrono::seconds(10);
        /// Empty: QKStream::initWithHost.
        INDIServerConnections::ConnectStep connect;
    };

    /// Where the companion programs can be downloaded when they cannot be started.
    static const QUrl serverDownloadPage;
    static const QUrl controlPanelDownloadPage;

    /// Starts browsing for servers and the monitor thread.
    explicit INDIController(bool enableBLOB, QObject *parent = nullptr);
    INDIController(bool enableBLOB, Options options, QObject *parent = nullptr);
    ~INDIController() override;

    /// Every known server, in the order it became known.
    [[nodiscard]] QList<INDIServerEntry> services() const;
    /// The connected servers and their clients.
    [[nodiscard]] QList<QPair<DNSSDService, std::shared_ptr<INDIClient>>> servers() const;
    [[nodiscard]] QList<std::shared_ptr<INDIClientDelegate>> delegates() const override;
    [[nodiscard]] bool enableBLOB() const;
    /// Parser threads still running: connecting, or reading a server.
    [[nodiscard]] int parserThreads() const;
    [[nodiscard]] INDIServerTable *table() const { return table_; }
    [[nodiscard]] QTableView *serversView() const { return serversView_; }
    [[nodiscard]] QPushButton *addButton() const { return addButton_; }
    [[nodiscard]] QPushButton *removeButton() const { return removeButton_; }
    [[nodiscard]] QLineEdit *hostText() const { return hostText_; }
    [[nodiscard]] QLineEdit *portText() const { return portText_; }

    /// Takes the window's table, fields and buttons as its outlets and answers its buttons.
    void setWindow(INDIWindow *window);

    /// Registers a listener of every client, from now on.
    void addDelegate(const std::shared_ptr<INDIClientDelegate> &delegate);
    void synchronizedWithController(const std::function<void()> &closure) override;
    /// Queues the text for every connected server; never waits on one.
    void write(const QString &text) override;
    /// Refreshes the server table on the main queue.
    void reloadList();
    /// Starts a parser thread for a listed, wanted server unless one runs for it already.
    void addServer(const DNSSDService &record);
    /// Refreshes the table only; closes nothing.
    void removeServer(const DNSSDService &record);

    /// DNS-SD found a server: listed as found, then resolved.
    void netServiceBrowserDidFindService(const DNSSDService &service, bool moreComing);
    /// DNS-SD lost a server: unlisted, and its connection closed.
    void netServiceBrowserDidRemoveService(const DNSSDService &service, bool moreComing);
    /// A found server was resolved: connected, unless it is one of this process's own INDI servers.
    void netServiceDidResolveAddress(const DNSSDService &service);

    /// Rows of the server table as last shown.
    [[nodiscard]] int numberOfRowsInTableView() const;
    /// The server of a shown row; none for a row that does not exist (-1 included).
    [[nodiscard]] std::optional<DNSSDService> tableViewObjectValueForTableColumn(int row) const;
    /// Enables the remove button exactly when a server added by hand is selected.
    void tableViewSelectionDidChange();

    /// Adds the server typed into the entry fields and connects it at once; a listed server of that name
    /// and domain becomes the typed one.
    void addServerAction();
    /// Removes the selected server added by hand and closes its connection.
    void removeServerAction();
    /// Launches the companion programs by name; their download page opens when that fails.
    void startINDIServer();
    void startINDIControlPanel();

    /// Connects again the servers added by hand in earlier runs (saved entries 1 to 9).
    void initialize();
    /// Fills the entry fields from the user defaults.
    void loadPreferences();
    /// Stores the servers added by hand and the entry fields.
    void savePreferences();

private:
    void monitor(std::stop_token stop);
    void refreshTable();
    void launch(const QString &program, const QUrl &downloadPage);

    std::shared_ptr<INDIServerConnections> connections_;
    const std::chrono::milliseconds monitorInterval_;
    std::shared_ptr<DNSSDBrowser> browser_;
    QHash<DNSSDService, std::shared_ptr<DNSSDResolver>> resolvers_;
    INDIServerTable *table_ = nullptr;
    QPointer<QTableView> serversView_;
    QPointer<QPushButton> addButton_;
    QPointer<QPushButton> removeButton_;
    QPointer<QLineEdit> hostText_;
    QPointer<QLineEdit> portText_;
    std::jthread monitor_;
};

/// The application's INDI window controller: binary payloads are accepted.
class QVINDIController : public INDIController {
    Q_OBJECT
public:
    explicit QVINDIController(QObject *parent = nullptr);
    explicit QVINDIController(Options options, QObject *parent = nullptr);
};
