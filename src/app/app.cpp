#include "app/app.h"

#include "modules/config.h"
#include "platform/errors.h"
#include "modules/installer.h"
#include "modules/moddb.h"
#include "app/theme.h"

#include <QApplication>
#include <QCloseEvent>
#include <QColor>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QMetaType>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <climits>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace thornmere::app {

namespace {

// Style texts name design tokens as {TOKEN}; every other brace is style-sheet syntax.
QString styled(QString text) {
    const std::pair<const char *, const QString *> tokens[] = {
        {"{BG_RAISED}", &theme::BG_RAISED}, {"{BG_INPUT}", &theme::BG_INPUT},
        {"{FG_MUTED}", &theme::FG_MUTED},   {"{ACCENT_BRIGHT}", &theme::ACCENT_BRIGHT},
        {"{ACCENT}", &theme::ACCENT},       {"{BORDER}", &theme::BORDER},
        {"{BG}", &theme::BG},               {"{FG}", &theme::FG},
    };
    for (const auto &[name, value] : tokens)
        text.replace(QLatin1String(name), *value);
    return text;
}

// Catalog texts come from the network; they are shown as written, never interpreted as markup.
QLabel *plain_label(const QString &text, QWidget *parent = nullptr) {
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel *sidebar_label(const QString &text, const char *style) {
    auto *label = new QLabel(text);
    label->setStyleSheet(styled(QString::fromUtf8(style)));
    return label;
}

const QString MODPACK_KIND = QStringLiteral("modpack");
// What an installed pack's card adds to its version while the first load is still fetching its manifest.
const QString CHECKING_FOR_UPDATES = QStringLiteral(" \u00b7 checking for updates\u2026");

JobOutcome sync_summary(const downloader::DownloadResult &result) {
    const auto n = result.installed.size();
    QString summary = n == 0 ? QStringLiteral("Already up to date.") : QStringLiteral("Updated %1 mod(s).").arg(n);
    if (!result.failed.empty())
        summary += QStringLiteral(" %1 failed.").arg(result.failed.size());
    return {summary, result.failed};
}

// Tooltips take anything that looks like markup as markup; these texts come from the network.
QString plain_tooltip(const QString &text) {
    if (text.isEmpty())
        return text;
    return QStringLiteral("<qt>") + text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) +
           QStringLiteral("</qt>");
}

// One line per mod, as the tooltip and the Details box show them.
QString failure_lines(const ModFailures &failed) {
    QStringList lines;
    for (const auto &[name, reason] : failed)
        lines << name + QStringLiteral(": ") + reason;
    return lines.join(QLatin1Char('\n'));
}

// The accent comes from the catalog and goes into a style sheet: only a colour may get there.
QString cover_colour(const QString &accent) {
    static const QRegularExpression functional(
        QStringLiteral("^(rgb|rgba|hsv|hsva|hsl|hsla)\\(\\s*[0-9.%]+(\\s*,\\s*[0-9.%]+){2,3}\\s*\\)$"),
        QRegularExpression::CaseInsensitiveOption);
    if (QColor::isValidColor(accent) || functional.match(accent).hasMatch())
        return accent;
    return QStringLiteral("#c9a24a");
}

// The look every card shares, set once on the grid that holds them: a style text of its own on each card and
// label was parsed again for every card and made each of them a style of its own. Only the cover's colour
// differs from card to card.
QString card_style() {
    return styled(QStringLiteral("QFrame#GameCard { background-color: {BG_RAISED}; border: 1px solid {BORDER}; "
                                 "border-radius: 10px; }QFrame#GameCard QLabel { background: transparent; border: "
                                 "none; }QFrame#GameCard QLabel#Muted, QFrame#GameCard QLabel#Status { color: "
                                 "{FG_MUTED}; font-size: 12px; }"));
}

QString meta_line(const catalog::GameInfo &game) {
    QStringList parts;
    for (const QString &part : {game.genre, game.platform})
        if (!part.isEmpty())
            parts << part;
    return parts.join(QStringLiteral(" \u00b7 "));
}

} // namespace

namespace detail {

namespace {
std::atomic<qint64> manifest_step_timeout_ms{6000};
}

std::chrono::milliseconds manifest_step_timeout() { return std::chrono::milliseconds(manifest_step_timeout_ms.load()); }
void set_manifest_step_timeout(std::chrono::milliseconds timeout) { manifest_step_timeout_ms.store(timeout.count()); }

void apply_theme(QApplication &application) {
    theme::load_fonts();
    // The platform's own style (windowsvista on Windows) draws the sheet differently from the one we look at.
    QApplication::setStyle(QStringLiteral("Fusion"));
    application.setStyleSheet(theme::stylesheet());
    try {
        const QIcon icon(theme::detail::asset_dir() + QStringLiteral("/thornmere.ico"));
        if (!icon.availableSizes().isEmpty())
            QApplication::setWindowIcon(icon);
    } catch (const std::exception &) {
        // A window without our icon is still a working launcher.
    }
}

QString elide_at_word(const QString &text, const QFontMetrics &metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    const QString ellipsis = QStringLiteral("\u2026");
    QString best;
    for (qsizetype space = text.indexOf(QLatin1Char(' ')); space > 0; space = text.indexOf(QLatin1Char(' '), space + 1)) {
        const QString candidate = text.left(space).trimmed() + ellipsis;
        if (metrics.horizontalAdvance(candidate) > width)
            break;
        best = candidate;
    }
    return best.isEmpty() ? metrics.elidedText(text, Qt::ElideRight, width) : best;
}

void NoteLabel::set_note(const QString &text) {
    setText(text);
    update_tooltip();
}

QString NoteLabel::shown() const { return elide_at_word(text(), fontMetrics(), contentsRect().width()); }

QSize NoteLabel::minimumSizeHint() const {
    // Any room will do: the text is cut to fit, so it must not hold the window open to its full width.
    return {fontMetrics().horizontalAdvance(QStringLiteral("\u2026")), QLabel::minimumSizeHint().height()};
}

void NoteLabel::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), int(alignment()) | Qt::TextSingleLine, palette(), isEnabled(),
                          shown(), foregroundRole());
}

void NoteLabel::resizeEvent(QResizeEvent *event) {
    QLabel::resizeEvent(event);
    update_tooltip();
}

void NoteLabel::update_tooltip() {
    const bool cut = shown() != text();
    setToolTip(cut ? plain_tooltip(text()) : QString());
}

namespace {

// The status line as drawn `width` wide. Only spaces change, to non-breaking ones.
QString keep_together(const QString &text, const QFontMetrics &metrics, int width) {
    static const QRegularExpression unit(QStringLiteral(
        "(?<=\\d) (?=(?:s|ms|min|B|KB|MB|GB|TB|KiB|MiB|GiB|TiB|bytes|mod\\(s\\)|mods|mod|%)(?![\\p{L}\\p{N}]))"));
    static const QRegularExpression arrow(QStringLiteral("(?<=\\S) \u2192 (?=\\S)"));
    const QChar space(QLatin1Char(' '));
    const QChar nbsp(0x00a0);
    static const QRegularExpression number_then_space(QStringLiteral("\\d "));
    // Most status lines hold neither: they are drawn as they are, at no cost.
    if (!text.contains(QChar(0x2192)) && !text.contains(number_then_space))
        return text;
    QString drawn = text;
    std::vector<qsizetype> joins;
    for (auto it = unit.globalMatch(text); it.hasNext();)
        joins.push_back(it.next().capturedStart());
    for (auto it = arrow.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        joins.push_back(match.capturedStart());
        joins.push_back(match.capturedEnd() - 1);
    }
    for (const qsizetype at : joins)
        drawn[at] = nbsp;
    // A run too wide for a line wraps where it would have anyway.
    for (const qsizetype at : joins) {
        if (drawn[at] != nbsp)
            continue;
        const qsizetype begin = drawn.lastIndexOf(space, at) + 1;
        qsizetype end = drawn.indexOf(space, at);
        if (end < 0)
            end = drawn.size();
        if (metrics.horizontalAdvance(drawn.mid(begin, end - begin)) <= width)
            continue;
        for (const qsizetype other : joins)
            if (other >= begin && other < end)
                drawn[other] = space;
    }
    return drawn;
}

} // namespace

QString StatusLabel::shown(int width) const {
    if (width != shown_width_ || text() != shown_of_) {
        shown_of_ = text();
        shown_width_ = width;
        shown_ = keep_together(shown_of_, fontMetrics(), width);
    }
    return shown_;
}

void StatusLabel::changeEvent(QEvent *event) {
    // How wide a unit or pair is drawn depends on the font.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        shown_width_ = -1;
    QLabel::changeEvent(event);
}

int StatusLabel::text_flags(const QString &drawn) const {
    const Qt::LayoutDirection direction = drawn.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
    return QStyle::visualAlignment(direction, alignment()) | Qt::TextExpandTabs | Qt::TextWordWrap;
}

// Where the drawn text differs, this does what QLabel does for a plain, word-wrapped text without frame or
// indent, with the drawn text in place of text().
int StatusLabel::heightForWidth(int width) const {
    const QMargins around = contentsMargins();
    const int inner = std::max(width, minimumWidth()) - around.left() - around.right() - 2 * margin();
    const QString drawn = shown(inner);
    if (drawn == text())
        return QLabel::heightForWidth(width);
    const QRect box = fontMetrics().boundingRect(0, 0, inner, 2000, text_flags(drawn) & ~(Qt::AlignVCenter | Qt::AlignHCenter),
                                                 drawn);
    return std::max(box.height() + around.top() + around.bottom() + 2 * margin(), minimumHeight());
}

int StatusLabel::first_line_middle() const {
    const QRect inner = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    const QString drawn = shown(inner.width());
    const QFontMetrics metrics = fontMetrics();
    return metrics.boundingRect(inner, text_flags(drawn), drawn).top() + metrics.height() / 2;
}

void StatusLabel::paintEvent(QPaintEvent *event) {
    const QRect inner = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    const QString drawn = shown(inner.width());
    if (drawn == text()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    drawFrame(&painter);
    QStyleOption option;
    option.initFrom(this);
    const int direction = drawn.isRightToLeft() ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight;
    style()->drawItemText(&painter, inner, text_flags(drawn) | direction, option.palette, isEnabled(), drawn,
                          foregroundRole());
}

} // namespace detail

int run() {
    // The process's own arguments are not passed on; QApplication still wants a program name.
    static char program[] = "ThornmereLauncher";
    static char *argv[] = {program, nullptr};
    int argc = 1;
    QApplication application(argc, argv);
    QApplication::setApplicationName(config::APP_NAME);
    detail::apply_theme(application);
    MainWindow window;
    window.show();
    return QApplication::exec();
}

// ---- CatalogWorker

CatalogWorker::CatalogWorker(QObject *parent, bool early_cache) : QThread(parent), early_cache_(early_cache) {
    qRegisterMetaType<Games>("thornmere::app::Games");
    qRegisterMetaType<ManifestsBySlug>("thornmere::app::ManifestsBySlug");
}

void CatalogWorker::run() {
    if (early_cache_) {
        if (auto games = catalog::detail::load_cache())
            Q_EMIT cached(*games);
    }
    // The manifests are asked for beside the catalog, each on a thread of its own: hosts that never answer
    // then cost one time-out, not one after another.
    const config::ManifestMap configured = config::MODPACK_MANIFESTS();
    const CancelFlag stop_manifests = make_cancel_flag();
    stop_manifests->follow(cancel_);
    const double seconds = double(detail::manifest_step_timeout().count()) / 1000.0;
    std::vector<std::optional<manifest::Manifest>> arrived(configured.size());
    std::vector<std::unique_ptr<QThread>> fetches;
    // They write into this frame: every way out waits for them, and a load that has failed stops them first.
    const auto joined = qScopeGuard([&] {
        for (const auto &fetch : fetches)
            fetch->wait();
    });
    for (std::size_t i = 0; i < configured.size(); ++i) {
        fetches.emplace_back(QThread::create([url = configured[i].second, &slot = arrived[i], stop_manifests, seconds] {
            try {
                slot = manifest::Manifest::from_url(url, seconds, stop_manifests);
            } catch (...) {
                // The card shows its offline form; there is nothing to tell the player here.
            }
        }));
        fetches.back()->setObjectName(QStringLiteral("Manifest fetch"));
        fetches.back()->start();
    }
    Games games;
    bool from_cache = false;
    try {
        std::tie(games, from_cache) = catalog::load_catalog(cancel_);
    } catch (const Cancelled &) {
        return;
    } catch (const std::exception &e) {
        Q_EMIT failed(error_text(e));
        stop_manifests->store(true);
        return;
    }
    for (const auto &fetch : fetches)
        fetch->wait();
    if (cancel_->load())
        return;
    ManifestsBySlug manifests;
    for (std::size_t i = 0; i < configured.size(); ++i)
        if (arrived[i])
            manifests.insert_or_assign(configured[i].first, std::move(*arrived[i]));
    Q_EMIT loaded(games, manifests, from_cache);
}

// ---- ActionWorker

ActionWorker::ActionWorker(Job fn, QObject *parent) : QThread(parent), fn_(std::move(fn)) {
    qRegisterMetaType<ModFailures>("thornmere::app::ModFailures");
}

void ActionWorker::run() {
    try {
        const JobOutcome outcome =
            fn_([this](qint64 done, qint64 total, const QString &text) { Q_EMIT progressed(done, total, text); });
        Q_EMIT finished_ok(outcome.summary, outcome.failed);
    } catch (const std::exception &e) {
        Q_EMIT failed(error_text(e));
    } catch (...) {
        Q_EMIT failed(QStringLiteral("Error: the job stopped with an unknown error"));
    }
}

// ---- GameCard

GameCard::GameCard(catalog::GameInfo game_, QWidget *parent) : QFrame(parent), game(std::move(game_)) {
    setObjectName(QStringLiteral("GameCard"));
    setFixedWidth(264);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 14);
    root->setSpacing(8);

    auto *cover = plain_label(game.title);
    cover->setFixedHeight(76);
    cover->setAlignment(Qt::AlignCenter);
    cover->setWordWrap(true);
    cover->setStyleSheet(QStringLiteral("QLabel { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 ") +
                         cover_colour(game.accent) +
                         QStringLiteral(", stop:1 #201c14); color: #0b0a0f; font-size: 19px; font-weight: 800; "
                                        "border-top-left-radius: 10px; border-top-right-radius: 10px; padding: "
                                        "6px; }"));
    root->addWidget(cover);

    auto *body = new QVBoxLayout;
    body->setContentsMargins(14, 0, 14, 0);
    body->setSpacing(6);
    root->addLayout(body);

    auto *meta = plain_label(meta_line(game));
    meta->setObjectName(QStringLiteral("Muted"));
    body->addWidget(meta);

    status = new detail::StatusLabel;
    status->setTextFormat(Qt::PlainText);
    status->setObjectName(QStringLiteral("Status"));
    status->setWordWrap(true);
    status->setMinimumHeight(32);
    status_row_ = new QHBoxLayout;
    status_row_->setSpacing(6);
    status_row_->addWidget(status, 1);
    body->addLayout(status_row_);

    bar = new QProgressBar;
    bar->setFixedHeight(12);
    bar->setTextVisible(false);
    bar->hide();
    body->addWidget(bar);

    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    btn_secondary = new QPushButton;
    btn_secondary->hide();
    btn_primary = new QPushButton;
    btn_primary->setObjectName(QStringLiteral("Primary"));
    row->addWidget(btn_secondary);
    row->addStretch(1);
    row->addWidget(btn_primary);
    body->addLayout(row);
    button_row_ = row;
    button_room_ = 264 - body->contentsMargins().left() - body->contentsMargins().right();
}

QSize GameCard::sizeHint() const {
    // The grid stands in the top-left corner, and a layout aligned so is only as tall as its size hint: a
    // status label's own hint reckons with a wider line than the card gives it, and a card of such a hint
    // would clip the lines its status wraps into.
    QSize hint = QFrame::sizeHint();
    if (hasHeightForWidth())
        hint.setHeight(std::max(hint.height(), heightForWidth(minimumWidth())));
    return hint;
}

void GameCard::set_actions(const QString &primary, Action on_primary, const std::optional<QString> &secondary,
                           Action on_secondary) {
    // A card is refreshed many times: each button keeps exactly one handler, the latest.
    auto wire = [this](QPushButton *button, bool &wired, const QString &text, Action action) {
        button->setText(text);
        if (wired)
            QObject::disconnect(button, &QPushButton::clicked, nullptr, nullptr);
        connect(button, &QPushButton::clicked, this, [action = std::move(action)] {
            if (action)
                action();
        });
        wired = true;
        button->setEnabled(true);
    };
    wire(btn_primary, wired_primary_, primary, std::move(on_primary));
    primary_wanted_ = true;
    secondary_wanted_ = secondary && !secondary->isEmpty();
    if (secondary_wanted_)
        wire(btn_secondary, wired_secondary_, *secondary, std::move(on_secondary));
    show_buttons();
}

void GameCard::show_buttons() {
    // While a job runs the row holds Cancel alone; the action buttons keep their latest texts and handlers.
    btn_primary->setVisible(primary_wanted_ && !cancel_offered_);
    btn_secondary->setVisible(secondary_wanted_ && !cancel_offered_);
    if (btn_cancel)
        btn_cancel->setVisible(cancel_offered_);
    fit_buttons();
}

void GameCard::fit_buttons() {
    // Two long labels ("Re-check" beside "Get Vintage Story") are wider than the card: stack them rather
    // than let Qt squeeze the text out of the buttons.
    int needed = 0;
    int shown = 0;
    for (QPushButton *button : {btn_secondary, btn_primary}) {
        if (button->isHidden())
            continue;
        button->ensurePolished();
        needed += button->sizeHint().width();
        ++shown;
    }
    needed += (shown - 1) * button_row_->spacing();
    button_row_->setDirection(shown > 1 && needed > button_room_ ? QBoxLayout::TopToBottom
                                                                 : QBoxLayout::LeftToRight);
}

void GameCard::clear_actions() {
    primary_wanted_ = false;
    secondary_wanted_ = false;
    show_buttons();
}

void GameCard::set_busy(bool busy) {
    btn_primary->setEnabled(!busy);
    btn_secondary->setEnabled(!busy);
    if (busy)
        bar->setRange(0, 0);
    bar->setVisible(busy);
    if (!busy && cancel_offered_) {
        cancel_offered_ = false;
        show_buttons();
    }
}

void GameCard::offer_cancel(Action on_cancel) {
    if (!btn_cancel) {
        // Made on first use: most cards never run a job, and a refresh builds every card.
        btn_cancel = new QPushButton(QStringLiteral("Cancel"));
        btn_cancel->setAccessibleName(QStringLiteral("Cancel"));
        button_row_->addWidget(btn_cancel);
    }
    QObject::disconnect(btn_cancel, &QPushButton::clicked, nullptr, nullptr);
    connect(btn_cancel, &QPushButton::clicked, this, [on_cancel = std::move(on_cancel)] {
        if (on_cancel)
            on_cancel();
    });
    btn_cancel->setEnabled(true);
    cancel_offered_ = true;
    show_buttons();
}

void GameCard::set_status(const QString &text) {
    status->setText(text);
    if (!failures_.empty()) {
        failures_.clear();
        status->setToolTip(QString());
        btn_details->hide();
    }
}

void GameCard::show_failures(const ModFailures &failed) {
    failures_ = failed;
    if (failed.empty()) {
        status->setToolTip(QString());
        if (btn_details)
            btn_details->hide();
        return;
    }
    status->setToolTip(plain_tooltip(failure_lines(failed)));
    if (!btn_details) {
        btn_details = new QPushButton(QStringLiteral("Details"));
        btn_details->setObjectName(QStringLiteral("Details"));
        btn_details->setAccessibleName(QStringLiteral("Details of the failed mods"));
        btn_details->setCursor(Qt::PointingHandCursor);
        btn_details->setStyleSheet(styled(QStringLiteral(
            "QPushButton { color: {ACCENT}; background: transparent; border: none; padding: 0px; min-height: 0px; "
            "font-size: 12px; text-decoration: underline; }QPushButton:focus { color: {ACCENT_BRIGHT}; }")));
        auto *column = new QVBoxLayout;
        column->setSpacing(0);
        details_offset_ = new QSpacerItem(0, 0, QSizePolicy::Fixed, QSizePolicy::Fixed);
        column->addItem(details_offset_);
        column->addWidget(btn_details);
        column->addStretch(1);
        status_row_->addLayout(column);
        // The status's lines move as it is resized: its width sets how it wraps, its height where it is centred.
        status->installEventFilter(this);
        connect(btn_details, &QPushButton::clicked, this, [this] {
            // Window-modal without a nested event loop: jobs go on reporting meanwhile.
            auto *box = new QMessageBox(QMessageBox::Information, config::APP_NAME,
                                        QStringLiteral("These mods of %1 could not be installed or updated:\n\n%2")
                                            .arg(game.title, failure_lines(failures_)),
                                        QMessageBox::Ok, this);
            box->setTextFormat(Qt::PlainText);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setWindowModality(Qt::WindowModal);
            box->open();
        });
    }
    btn_details->setToolTip(plain_tooltip(failure_lines(failed)));
    btn_details->show();
    align_details();
}

bool GameCard::eventFilter(QObject *watched, QEvent *event) {
    if (watched == status && event->type() == QEvent::Resize)
        align_details();
    return QFrame::eventFilter(watched, event);
}

void GameCard::align_details() {
    if (!btn_details || btn_details->isHidden())
        return;
    const int middle = static_cast<const detail::StatusLabel *>(status)->first_line_middle();
    const int top = std::max(0, middle - btn_details->sizeHint().height() / 2);
    if (details_offset_->sizeHint().height() == top)
        return;
    details_offset_->changeSize(0, top, QSizePolicy::Fixed, QSizePolicy::Fixed);
    status_row_->invalidate();
}

void GameCard::on_progress(qint64 done, qint64 total, const QString &text) {
    if (done < 0 || total <= 0) {
        bar->setRange(0, 0);
    } else {
        // Byte counts of a large game pass the bar's int range; halve both until they fit, so the bar still
        // fills in proportion.
        while (total > INT_MAX || done > INT_MAX) {
            total >>= 1;
            done >>= 1;
        }
        bar->setRange(0, static_cast<int>(total));
        bar->setValue(static_cast<int>(done));
    }
    set_status(text);
}

// ---- MainWindow

MainWindow::MainWindow(QWidget *parent) : QWidget(parent) {
    setWindowTitle(config::APP_NAME);
    setMinimumSize(920, 600);

    auto *root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto *sidebar = new QFrame;
    sidebar->setFixedWidth(200);
    sidebar->setStyleSheet(styled(QStringLiteral("background-color: {BG_RAISED}; border-right: 1px solid {BORDER};")));
    auto *side = new QVBoxLayout(sidebar);
    side->setContentsMargins(20, 24, 20, 18);
    side->addWidget(sidebar_label(QStringLiteral("THORNMERE"), "color: {ACCENT}; font-size: 19px; font-weight: 800; "
                                                               "letter-spacing: 2px; border: none;"));
    side->addWidget(sidebar_label(QStringLiteral("LAUNCHER"),
                                  "color: {FG_MUTED}; font-size: 10px; letter-spacing: 4px; border: none;"));
    side->addSpacing(28);
    side->addWidget(sidebar_label(QStringLiteral("\u25b8  Library"),
                                  "color: {FG}; font-size: 14px; font-weight: 600; border: none;"));
    side->addStretch(1);
    btn_refresh = new QPushButton(QStringLiteral("Refresh"));
    connect(btn_refresh, &QPushButton::clicked, this, &MainWindow::load_catalog);
    side->addWidget(btn_refresh);
    side->addWidget(
        sidebar_label(QStringLiteral("v") + APP_VERSION, "color: {FG_MUTED}; font-size: 11px; border: none;"));
    root->addWidget(sidebar);

    auto *content = new QVBoxLayout;
    content->setContentsMargins(28, 24, 28, 20);
    content->setSpacing(12);
    root->addLayout(content, 1);

    auto *header = new QHBoxLayout;
    auto *title = new QLabel(QStringLiteral("Library"));
    title->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: 800;"));
    header->addWidget(title);
    header->addSpacing(12);
    head_note = new detail::NoteLabel;
    head_note->setTextFormat(Qt::PlainText);
    head_note->setStyleSheet(styled(QStringLiteral("color: {FG_MUTED}; font-size: 12px;")));
    header->addWidget(head_note);
    header->addStretch(1);
    content->addLayout(header);

    scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    grid_host = new QWidget;
    grid_host->setStyleSheet(card_style());
    // Cards sit from the top-left corner on: when the grid grows, what is drawn stays, and only the new room is
    // painted instead of every card in view.
    grid_host->setAttribute(Qt::WA_StaticContents);
    // The next turn of placing cards comes from a timer rather than a posted event: posted events run back to
    // back before the window reads input or paints, so two turns and a paint between them would hold it.
    next_turn_ = new QTimer(this);
    next_turn_->setSingleShot(true);
    next_turn_->setInterval(0);
    connect(next_turn_, &QTimer::timeout, this, [this] {
        if (!grid_complete_)
            place_cards(grid_generation_);
    });
    grid = new QGridLayout(grid_host);
    grid->setSpacing(16);
    grid->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    scroll->setWidget(grid_host);
    content->addWidget(scroll, 1);

    // Opens wide enough for a full row of three cards beside the vertical scroll bar that a longer library
    // brings, whatever the style makes of its width; the minimum stays usable with a horizontal bar.
    QScrollBar *vertical = scroll->verticalScrollBar();
    vertical->ensurePolished();
    const QMargins around = grid->contentsMargins();
    const int cards_width = around.left() + 3 * 264 + 2 * grid->spacing() + around.right();
    const int bar_width = vertical->sizeHint().width() +
                          std::max(0, scroll->style()->pixelMetric(QStyle::PM_ScrollView_ScrollBarSpacing, nullptr, scroll));
    resize(sidebar->minimumWidth() + content->contentsMargins().left() + cards_width + bar_width +
               content->contentsMargins().right(),
           720);

    load_catalog();
}

MainWindow::~MainWindow() {
    cancel_all();
    for (QThread *worker : workers_) {
        worker->wait();
        delete worker;
    }
}

void MainWindow::load_catalog() {
    btn_refresh->setEnabled(false);
    head_note->set_note(QStringLiteral("Loading\u2026"));
    // Only the first load shows the cached library early: later ones keep the cards already shown.
    auto *worker = new CatalogWorker(nullptr, workers_.empty());
    connect(worker, &CatalogWorker::cached, this, [this](const Games &games) {
        // Nothing has failed yet: the header goes on saying that the load runs.
        if (!catalog_shown_)
            show_games(games, QStringLiteral("Loading\u2026"));
    });
    connect(worker, &CatalogWorker::loaded, this, &MainWindow::on_catalog);
    connect(worker, &CatalogWorker::failed, this, &MainWindow::on_catalog_failed);
    connect(worker, &QThread::finished, this, [this] { btn_refresh->setEnabled(true); });
    workers_.push_back(worker);
    worker->start();
}

void MainWindow::on_catalog(const Games &games, const ManifestsBySlug &manifests, bool from_cache) {
    manifests_ = manifests;
    catalog_shown_ = true;
    first_load_running_ = false;
    show_games(games, QString::number(games.size()) +
                          (games.size() == 1 ? QStringLiteral(" game") : QStringLiteral(" games")) +
                          (from_cache ? QStringLiteral("  \u00b7  offline \u2014 showing cached library") : QString()));
}

void MainWindow::show_games(const Games &games, const QString &note) {
    // Whatever an earlier catalog still had to place gives way to this one.
    ++grid_generation_;
    grid_complete_ = false;
    head_note->set_note(note);
    grid_plan_.clear();
    // The same entries in the same order, as most Refreshes bring: the grid stays as it is, untouched by
    // any relayout, and only the cards' states are read again.
    const std::vector<GameCard *> shown = cards();
    if (!games.empty() && shown.size() == games.size() && grid->count() == int(games.size()) &&
        std::equal(games.begin(), games.end(), shown.begin(),
                   [](const catalog::GameInfo &game, const GameCard *card) { return card->game == game; })) {
        for (GameCard *card : shown)
            grid_plan_.push_back({card, nullptr, true});
        grid_next_ = 0;
        grid_placed_ = 0;
        place_cards(grid_generation_);
        return;
    }
    // A card whose entry is unchanged stays, refreshed in place: building and styling cards is what costs.
    std::vector<GameCard *> taken;
    // From the back: taking the first item moves every other one.
    for (int i = grid->count() - 1; i >= 0; --i) {
        QLayoutItem *item = grid->takeAt(i);
        if (auto *card = qobject_cast<GameCard *>(item->widget()))
            taken.push_back(card);
        else if (QWidget *widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    std::multimap<QString, GameCard *> reusable;
    for (auto card = taken.rbegin(); card != taken.rend(); ++card)
        reusable.emplace((*card)->game.slug, *card);
    // Cards of an earlier catalog that were built but never placed.
    for (GameCard *card : unplaced_)
        reusable.emplace(card->game.slug, card);
    unplaced_.clear();
    cards_by_slug_.clear();
    grid_plan_.reserve(games.size());
    for (const catalog::GameInfo &game : games) {
        GameCard *card = nullptr;
        for (auto [it, end] = reusable.equal_range(game.slug); it != end; ++it) {
            if (it->second->game == game) {
                card = it->second;
                reusable.erase(it);
                break;
            }
        }
        if (card) {
            // Kept off the screen until its turn comes, so it never shows at its old place.
            unplaced_.insert(card);
            stale_.push_back({card, false});
        }
        grid_plan_.push_back({card, &game, false});
    }
    for (const auto &[slug, card] : reusable)
        stale_.push_back({card, true});
    hide_stale(0);
    if (games.empty()) {
        auto *empty = new QLabel(QStringLiteral("No installable games yet \u2014 check back soon."));
        empty->setStyleSheet(styled(QStringLiteral("color: {FG_MUTED};")));
        grid->addWidget(empty, 0, 0);
    }
    grid_games_ = games;
    for (std::size_t i = 0; i < grid_plan_.size(); ++i)
        if (!grid_plan_[i].placed)
            grid_plan_[i].game = &grid_games_[i];
    grid_next_ = 0;
    grid_placed_ = 0;
    place_cards(grid_generation_);
}

void MainWindow::hide_stale(qint64 budget_ns) {
    // Hiding a card costs about as much as laying it out: all of them in one turn would hold the window.
    const QRect view = grid_host->visibleRegion().boundingRect();
    QElapsedTimer spent;
    spent.start();
    std::size_t left = 0;
    for (StaleCard &stale : stale_) {
        GameCard *card = stale.card;
        if (!card)
            continue;
        if (card->isVisible() && !card->geometry().intersects(view) && spent.nsecsElapsed() >= budget_ns) {
            stale_[left++] = stale;
            continue;
        }
        if (stale.doomed) {
            card->hide();
            card->deleteLater();
        } else if (unplaced_.count(card)) {
            card->hide();
        }
    }
    stale_.resize(left);
}

void MainWindow::place_cards(std::uint64_t generation) {
    if (generation != grid_generation_)
        return;
    // The cards a player sees first come in this turn; the rest follow in later turns of the event loop,
    // each short enough that the window keeps answering. The first turn shows a screenful and no more: the
    // window paints all of it next, and only hides what a new catalog took away from the view.
    const bool first_turn = grid_next_ == 0;
    if (!first_turn)
        hide_stale(1'000'000);
    const std::size_t first_rows = std::size_t(std::max(4, scroll->viewport()->height() / 150 + 1));
    const std::size_t at_least = first_turn ? 3 * first_rows : 1;
    // Every change to the grid lays all of it out again: built cards join it in chunks rather than every turn,
    // and a chunk stays small enough to show within a turn.
    constexpr std::size_t CHUNK = 48;
    auto join_due = [&] {
        return grid_next_ > grid_placed_ &&
               (grid_next_ == grid_plan_.size() ||
                grid_next_ - grid_placed_ >= std::min(std::max(at_least, grid_placed_), CHUNK));
    };
    // A turn builds cards or lets a chunk of them join the grid, never both (two turns can run back to back
    // before the window answers again), except the first, which shows the first screenful at once.
    constexpr qint64 TURN_NS = 4'000'000;
    bool built = false;
    if (first_turn || !join_due()) {
        built = true;
        QElapsedTimer turn;
        turn.start();
        std::size_t done = 0;
        while (grid_next_ < grid_plan_.size()) {
            PlannedCard &planned = grid_plan_[grid_next_++];
            if (!planned.placed && !planned.card) {
                planned.card = new GameCard(*planned.game, grid_host);
                unplaced_.insert(planned.card);
            }
            refresh_card(planned.card);
            // Working out its style is most of what a card costs: done here, in this short turn, rather than
            // for a whole chunk at once when the chunk joins the grid.
            planned.card->ensurePolished();
            // A card that stayed in the grid has nothing to join.
            if (planned.placed && grid_placed_ + 1 == grid_next_)
                ++grid_placed_;
            ++done;
            if (done >= at_least && (first_turn || turn.nsecsElapsed() >= TURN_NS))
                break;
        }
    }
    if (join_due() && (first_turn || !built)) {
        bool joined = false;
        // Showing a card lays out its parent's whole grid again unless the grid is switched off meanwhile.
        grid->setEnabled(false);
        QElapsedTimer joining;
        joining.start();
        const std::size_t last = std::min(grid_next_, grid_placed_ + (first_turn ? grid_next_ : CHUNK));
        while (grid_placed_ < last && (first_turn || joining.nsecsElapsed() < TURN_NS)) {
            const int i = static_cast<int>(grid_placed_);
            PlannedCard &planned = grid_plan_[grid_placed_++];
            if (planned.placed)
                continue;
            GameCard *card = planned.card;
            unplaced_.erase(card);
            // Top-aligned: beside a taller card (busy, or a long failure) a card keeps its own height instead
            // of spreading its lines over the row.
            grid->addWidget(card, i / 3, i % 3, Qt::AlignTop);
            card->show();
            // Laid out now, so that the time it takes counts against this turn instead of piling up, for every
            // card shown, in the next one.
            card->layout()->activate();
            cards_by_slug_.emplace(card->game.slug, card);
            planned.placed = true;
            joined = true;
        }
        grid->setEnabled(true);
        if (joined) {
            // The scroll area gives the grid its new height first: laid out in the old height, every card
            // already in the grid would be squeezed and then moved back when the scroll area caught up.
            QEvent request(QEvent::LayoutRequest);
            QCoreApplication::sendEvent(scroll, &request);
            grid->activate();
        }
    }
    if (grid_next_ < grid_plan_.size() || grid_placed_ < grid_next_ || !stale_.empty()) {
        next_turn_->start();
        return;
    }
    grid_plan_.clear();
    grid_games_.clear();
    grid_complete_ = true;
    Q_EMIT grid_completed();
}

void MainWindow::on_catalog_failed(const QString &msg) {
    head_note->set_note(QStringLiteral("Couldn't reach ") + config::SITE_HOST() + QStringLiteral(" \u2014 ") + msg);
    if (std::exchange(first_load_running_, false)) {
        // Cards of the cached library shown early waited for this load's manifests: there are none.
        for (GameCard *card : cards())
            if (card->game.kind == MODPACK_KIND && card->status->text().endsWith(CHECKING_FOR_UPDATES))
                refresh_card(card);
    }
}

std::vector<GameCard *> MainWindow::cards() const {
    std::vector<GameCard *> found;
    for (int i = 0; i < grid->count(); ++i)
        if (auto *card = qobject_cast<GameCard *>(grid->itemAt(i)->widget()))
            found.push_back(card);
    return found;
}

std::vector<GameCard *> MainWindow::cards_of(const QString &slug) const {
    std::vector<GameCard *> found;
    for (auto [it, end] = cards_by_slug_.equal_range(slug); it != end; ++it)
        found.push_back(it->second);
    return found;
}

void MainWindow::closeEvent(QCloseEvent *event) {
    // Downloads and loads stop now rather than when the event loop is gone; the destructor waits for them.
    cancel_all();
    QWidget::closeEvent(event);
}

void MainWindow::cancel_all() {
    for (auto &[slug, job] : jobs_)
        job.cancel->store(true);
    for (QThread *worker : workers_)
        if (auto *load = qobject_cast<CatalogWorker *>(worker))
            load->cancel();
}

void MainWindow::cancel_job(const QString &slug) {
    const auto job = jobs_.find(slug);
    if (job == jobs_.end() || job->second.cancel_requested)
        return;
    job->second.cancel_requested = true;
    job->second.cancel->store(true);
    // What the job reports while it winds down would only confuse: the card says what is happening.
    job->second.reported = true;
    job->second.done = -1;
    job->second.total = 0;
    job->second.text = QStringLiteral("Cancelling\u2026");
    for (GameCard *card : cards_of(slug))
        show_job(card, job->second);
}

void MainWindow::show_job(GameCard *card, const RunningJob &job) {
    card->set_busy(true);
    const QString slug = card->game.slug;
    card->offer_cancel([this, slug] { cancel_job(slug); });
    if (job.cancel_requested)
        card->btn_cancel->setEnabled(false);
    if (job.reported)
        card->on_progress(job.done, job.total, job.text);
}

void MainWindow::refresh_card(GameCard *card) {
    // A refresh only reads local files, but a damaged one must cost the player this card's state, never the
    // window.
    try {
        if (card->game.kind == MODPACK_KIND)
            refresh_modpack_card(card);
        else
            refresh_download_card(card);
    } catch (const std::exception &e) {
        card->set_status(QStringLiteral("Couldn't check this game: ") + error_text(e));
        card->set_actions(QStringLiteral("Re-check"), [this, card] { refresh_card(card); });
    } catch (...) {
        card->set_status(QStringLiteral("Couldn't check this game: Error: unknown error"));
        card->set_actions(QStringLiteral("Re-check"), [this, card] { refresh_card(card); });
    }
    const auto job = jobs_.find(card->game.slug);
    if (job != jobs_.end())
        show_job(card, job->second);
}

void MainWindow::refresh_modpack_card(GameCard *card) {
    std::optional<services::ModpackService> made;
    try {
        made.emplace(card->game);
    } catch (const LookupError &) {
        // Only an old catalog cache can name a pack without a configured manifest.
        card->set_status(QStringLiteral("This pack can't be installed by this launcher."));
        card->clear_actions();
        return;
    }
    auto service = std::make_shared<const services::ModpackService>(std::move(*made));
    const auto found = manifests_.find(card->game.slug);
    const manifest::Manifest *manifest = found == manifests_.end() ? nullptr : &found->second;
    const installer::PackState state = service->pack_state();
    const std::optional<QString> &installed = state.pack_version;
    auto play_action = [this, card, service] { play(card, [service] { service->play(); }); };
    auto sync_action = [this, card] { run_modpack_sync(card); };

    if (!service->game_exe()) {
        card->set_status(QStringLiteral("Needs Vintage Story (the base game)."));
        card->set_actions(
            QStringLiteral("Get Vintage Story"),
            [] { QDesktopServices::openUrl(QUrl(installer::OFFICIAL_DOWNLOAD_URL)); },
            QStringLiteral("Re-check"), [this, card] { refresh_card(card); });
        return;
    }
    const QString mods = manifest ? QStringLiteral("%1 mods").arg(manifest->mods.size()) : QString();
    if (state.synced_version) {
        // The last sync completed with mods missing: the rest is in place, so the pack plays, and Update
        // tries the missing ones again (or brings a newer pack version).
        const QString &synced = *state.synced_version;
        if (manifest && moddb::compare_versions(manifest->pack_version, synced) == 1) {
            card->set_status(QStringLiteral("Update available: v%1 \u2192 v%2").arg(synced, manifest->pack_version));
        } else {
            const auto k = state.missing.size();
            card->set_status(QStringLiteral("v%1 \u00b7 last sync left %2 %3 missing")
                                 .arg(synced)
                                 .arg(k)
                                 .arg(k == 1 ? QStringLiteral("mod") : QStringLiteral("mods")));
        }
        card->set_actions(QStringLiteral("Update"), sync_action, QStringLiteral("Play"), play_action);
        card->show_failures(state.missing);
    } else if (!installed) {
        card->set_status(manifest ? QStringLiteral("Not installed \u00b7 ") + mods : QStringLiteral("Not installed"));
        card->set_actions(QStringLiteral("Install"), sync_action);
    } else if (manifest && moddb::compare_versions(manifest->pack_version, installed) == 1) {
        card->set_status(
            QStringLiteral("Update available: v%1 \u2192 v%2").arg(*installed, manifest->pack_version));
        card->set_actions(QStringLiteral("Update"), sync_action, QStringLiteral("Play"), play_action);
    } else if (manifest) {
        card->set_status(QStringLiteral("Up to date \u00b7 v%1 \u00b7 ").arg(*installed) + mods);
        card->set_actions(QStringLiteral("Play"), play_action);
    } else if (first_load_running_) {
        card->set_status(QStringLiteral("v") + *installed + CHECKING_FOR_UPDATES);
        card->set_actions(QStringLiteral("Play"), play_action);
    } else {
        card->set_status(QStringLiteral("v%1 \u00b7 offline, couldn't check updates").arg(*installed));
        card->set_actions(QStringLiteral("Play"), play_action);
    }
}

void MainWindow::refresh_download_card(GameCard *card) {
    auto service = std::make_shared<const services::DownloadGameService>(card->game);
    const auto record = service->installed();
    auto play_action = [this, card, service] { play(card, [service] { service->play(); }); };
    auto install_action = [this, card] { run_download(card); };

    if (!record) {
        card->set_status(QStringLiteral("Not installed"));
        card->set_actions(QStringLiteral("Install"), install_action);
    } else if (service->update_available(*record)) {
        // A record without a version keeps its bare "v": the player sees that the installed version is unknown.
        card->set_status(QStringLiteral("Update available: v%1 \u2192 v%2").arg(record->version, card->game.version));
        card->set_actions(QStringLiteral("Update"), install_action, QStringLiteral("Play"), play_action);
    } else {
        card->set_status(record->version.isEmpty() ? QStringLiteral("Installed")
                                                        : QStringLiteral("Installed \u00b7 v") + record->version);
        card->set_actions(QStringLiteral("Play"), play_action);
    }
}

void MainWindow::play(GameCard *card, const std::function<void()> &start) {
    try {
        start();
        card->set_status(QStringLiteral("Launched. Have fun!"));
    } catch (const std::exception &e) {
        // Modal to the window without a nested event loop: jobs and catalog loads go on arriving meanwhile.
        auto *box = new QMessageBox(QMessageBox::Warning, config::APP_NAME, error_message(e), QMessageBox::Ok, this);
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        box->open();
    }
}

void MainWindow::run_modpack_sync(GameCard *card) {
    std::shared_ptr<const services::ModpackService> service;
    try {
        service = std::make_shared<const services::ModpackService>(card->game);
    } catch (const std::exception &e) {
        // Nothing may escape a click handler; the refresh never offers Install for such an entry anyway.
        card->set_status(QStringLiteral("Failed: ") + error_text(e));
        return;
    }
    const CancelFlag cancel = make_cancel_flag();
    run_action(
        card,
        [service, cancel](const services::ProgressFn &progress) {
            progress(-1, 0, QStringLiteral("Fetching pack manifest\u2026"));
            const manifest::Manifest manifest = service->live_manifest(cancel, progress);
            return sync_summary(service->sync(manifest, progress, cancel));
        },
        cancel);
}

void MainWindow::run_download(GameCard *card) {
    const auto service = std::make_shared<const services::DownloadGameService>(card->game);
    const CancelFlag cancel = make_cancel_flag();
    run_action(
        card,
        [service, cancel](const services::ProgressFn &progress) {
            service->install(progress, cancel);
            return JobOutcome(QStringLiteral("Installed."));
        },
        cancel);
}

void MainWindow::run_action(GameCard *card, Job job, CancelFlag cancel) {
    const QString slug = card->game.slug;
    // The services support one job per entry at a time; a second card of the same entry is busy too.
    if (jobs_.count(slug))
        return;
    auto *worker = new ActionWorker(std::move(job));
    const RunningJob &running = jobs_[slug] = RunningJob{worker, std::move(cancel)};
    for (GameCard *shown : cards_of(slug))
        show_job(shown, running);
    connect(worker, &ActionWorker::progressed, this,
            [this, slug, worker](qint64 done, qint64 total, const QString &text) {
                job_progressed(slug, worker, done, total, text);
            });
    connect(worker, &ActionWorker::finished_ok, this,
            [this, slug, worker](const QString &summary, const ModFailures &failed) {
                job_ended(slug, worker, summary, failed);
            });
    connect(worker, &ActionWorker::failed, this, [this, slug, worker](const QString &text) {
        // Stopped by the player's cancel, whatever the error's wording on the way out.
        const auto job = jobs_.find(slug);
        const bool by_player = job != jobs_.end() && job->second.worker == worker && job->second.cancel_requested;
        job_ended(slug, worker, by_player ? QStringLiteral("Cancelled.") : QStringLiteral("Failed: ") + text);
    });
    workers_.push_back(worker);
    worker->start();
}

void MainWindow::job_progressed(const QString &slug, ActionWorker *worker, qint64 done, qint64 total,
                                const QString &text) {
    const auto job = jobs_.find(slug);
    if (job == jobs_.end() || job->second.worker != worker || job->second.cancel_requested)
        return;
    job->second.reported = true;
    job->second.done = done;
    job->second.total = total;
    job->second.text = text;
    for (GameCard *card : cards_of(slug))
        card->on_progress(done, total, text);
}

void MainWindow::job_ended(const QString &slug, ActionWorker *worker, const QString &status_text,
                           const ModFailures &failed) {
    const auto job = jobs_.find(slug);
    if (job == jobs_.end() || job->second.worker != worker)
        return;
    jobs_.erase(job);
    for (GameCard *card : cards_of(slug)) {
        card->set_busy(false);
        refresh_card(card);
        card->set_status(status_text);
        card->show_failures(failed);
    }
}

} // namespace thornmere::app
