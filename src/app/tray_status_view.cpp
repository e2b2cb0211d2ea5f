#include "app/tray_status_view.h"

#include <algorithm>
#include <variant>

#include <QObject>
#include <QResource>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

#include "base/clock.h"
#include "base/path_text.h"
#include "core/destination.h"
#include "update/version.h"

// The resource sits in a static library, where nothing would pull its registration into the
// program: it is registered by name, once, before the first icon is read. Q_INIT_RESOURCE must be
// used outside any namespace.
static void register_tray_icons() { Q_INIT_RESOURCE(tray_icons); }

namespace strandkeep {

namespace tray_status_view {

QIcon icon_for(tray_status::Icon icon) {
    static const bool registered = (register_tray_icons(), true);
    (void)registered;
    const char* name = icon == tray_status::Icon::attention ? "attention"
                       : icon == tray_status::Icon::running ? "running"
                                                            : "idle";
    QIcon result;
    for (const int size : {16, 24, 32, 64}) {
        result.addFile(QStringLiteral(":/tray/tray_%1_%2.png").arg(QLatin1String(name)).arg(size), QSize(size, size));
    }
    return result;
}

tray_status::Destination destination_of(const Job& job, const destination_watch::State* answer) {
    if (job.destination.empty()) {
        return tray_status::Destination::unusable;
    }
    if (answer == nullptr) {
        return tray_status::Destination::unknown;
    }
    switch (answer->check.code) {
    case destination::Code::ok: return tray_status::Destination::ready;
    case destination::Code::missing_path: return tray_status::Destination::not_connected;
    default: return tray_status::Destination::unusable;
    }
}

}  // namespace tray_status_view

TrayStatusView::TrayStatusView(ConfigGetter config, std::shared_ptr<JobStore> store, DestinationWatch& watch,
                               double started_at)
    : config_(std::move(config)), store_(std::move(store)), watch_(watch), started_at_(started_at),
      timer_(std::make_unique<QTimer>()) {
    timer_->setInterval(tray_status_view::REFRESH_MS);
    QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), [this] { refresh(); });
    // An answer only shows what is known now; asking again waits for the next refresh.
    QObject::connect(&watch_, &DestinationWatch::answered, timer_.get(), [this] { update(); });
    timer_->start();
    refresh();
}

TrayStatusView::~TrayStatusView() = default;

void TrayStatusView::attach(QSystemTrayIcon* tray, std::function<void()> open_status) {
    tray_ = tray;
    shown_icon_.reset();
    if (tray) {
        QObject::connect(tray, &QSystemTrayIcon::messageClicked, tray, std::move(open_status));
    }
    attached_ = true;
    refresh();
    // A balloon points at its icon: give the panel a moment to dock the icon it has just got.
    QTimer::singleShot(tray_status_view::KEPT_NOTICE_DELAY_MS, timer_.get(), [this] { show_kept(); });
}

void TrayStatusView::_set_notice_sink(NoticeSink sink) {
    sink_ = std::move(sink);
    show_kept();
}

void TrayStatusView::show_kept() {
    if (stopped_) {
        return;
    }
    if (const auto notice = tray_status::combine(kept_)) {
        kept_.clear();
        show(*notice);
    }
}

void TrayStatusView::on_worker_event(const WorkerEvent& event) {
    if (stopped_) {
        return;
    }
    if (const auto* started = std::get_if<RunStarted>(&event)) {
        running_job_ = started->job.id;
        running_manual_ = started->manual;
    } else if (const auto* blocked = std::get_if<RunBlocked>(&event)) {
        // A refusal whose start was not seen counts as scheduled: a balloon too many does less
        // harm than one missing.
        const bool manual = running_job_ == blocked->job.id && running_manual_;
        running_job_.reset();
        const auto notice = notices_.blocked(blocked->job.id, blocked->job.name, manual, blocked->reason,
                                             blocked->how,
                                             tray_status_view::destination_of(blocked->job, watch_.answer_for(blocked->job)),
                                             clock::now());
        if (notice) {
            show(*notice);
        }
    } else if (std::holds_alternative<RunFinished>(event)) {
        running_job_.reset();
    } else {
        return;  // progress and pruning change nothing the tray shows
    }
    refresh();
}

tray_status::Facts TrayStatusView::gather(double now) {
    const auto config = config_();
    tray_status::Facts facts;
    facts.schedule_enabled = config->schedule_enabled;
    facts.running_job = running_job_;
    facts.now = now;
    for (const Job& job : config->jobs) {
        // Jobs in the settings at the start wait from the start; later ones from when they came.
        const auto added = added_at_.try_emplace(job.id, first_gather_ ? started_at_ : now).first->second;
        tray_status::JobFacts entry;
        entry.id = job.id;
        entry.name = job.name;
        entry.last_run = store_->last_run(job.id);
        if (const auto success = store_->last_success(job.id)) {
            entry.last_success_at = success->started_at;
        }
        // The running job's destination is in use; its run tells soon enough what it found.
        if (running_job_ != job.id) {
            entry.destination = tray_status_view::destination_of(job, watch_.answer_for(job));
        }
        entry.waiting_since = std::max(started_at_, added);
        facts.jobs.push_back(std::move(entry));
    }
    first_gather_ = false;
    return facts;
}

void TrayStatusView::refresh() {
    if (stopped_) {
        return;
    }
    update();
    watch_.look(config_()->jobs, true);
}

void TrayStatusView::update() {
    if (stopped_) {
        return;
    }
    const double now = clock::now();
    state_ = tray_status::compute(gather(now), version::PRODUCT_NAME);
    if (tray_) {
        if (shown_icon_ != state_.icon) {
            tray_->setIcon(tray_status_view::icon_for(state_.icon));
            shown_icon_ = state_.icon;
        }
        tray_->setToolTip(QString::fromStdString(state_.tooltip));
    }
    if (const auto notice = tray_status::combine(notices_.overdue(state_, running_job_, started_at_, now))) {
        show(*notice);
    }
}

void TrayStatusView::stop() {
    stopped_ = true;
    timer_->stop();
}

void TrayStatusView::show(const tray_status::Notice& notice) {
    if (sink_) {
        sink_(notice);
        return;
    }
    if (!attached_) {
        kept_.push_back(notice);
        return;
    }
    if (tray_ && QSystemTrayIcon::supportsMessages()) {
        tray_->showMessage(QString::fromStdString(notice.title), QString::fromStdString(notice.text),
                           QSystemTrayIcon::Warning, tray_status_view::NOTICE_MS);
    }
}

}  // namespace strandkeep
