#include "app/card.h"

#include "app/labels.h"
#include "app/styles.h"
#include "modules/config.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QStringList>

#include <algorithm>
#include <climits>
#include <utility>

namespace thornmere::app {

namespace {

// Catalog texts come from the network; they are shown as written, never interpreted as markup.
QLabel *plain_label(const QString &text) {
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QString meta_line(const catalog::GameInfo &game) {
    QStringList parts;
    for (const QString &part : {game.genre, game.platform})
        if (!part.isEmpty())
            parts << part;
    return parts.join(QStringLiteral(" \u00b7 "));
}

// One line per mod, as the tooltip and the Details box show them.
QString failure_lines(const ModFailures &failed) {
    QStringList lines;
    for (const auto &[name, reason] : failed)
        lines << name + QStringLiteral(": ") + reason;
    return lines.join(QLatin1Char('\n'));
}

} // namespace

GameCard::GameCard(catalog::GameInfo game_, QWidget *parent) : QFrame(parent), game(std::move(game_)) {
    setObjectName(QStringLiteral("GameCard"));
    setFixedWidth(WIDTH);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 14);
    root->setSpacing(8);

    auto *cover = plain_label(game.title);
    cover->setFixedHeight(76);
    cover->setAlignment(Qt::AlignCenter);
    cover->setWordWrap(true);
    cover->setStyleSheet(detail::cover_style(game.accent));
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
    button_room_ = WIDTH - body->contentsMargins().left() - body->contentsMargins().right();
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
    button_row_->setDirection(shown > 1 && needed > button_room_ ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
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
    status->setToolTip(detail::plain_tooltip(failure_lines(failed)));
    if (!btn_details) {
        btn_details = new QPushButton(QStringLiteral("Details"));
        btn_details->setObjectName(QStringLiteral("Details"));
        btn_details->setAccessibleName(QStringLiteral("Details of the failed mods"));
        btn_details->setCursor(Qt::PointingHandCursor);
        btn_details->setStyleSheet(detail::details_link_style());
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
    btn_details->setToolTip(detail::plain_tooltip(failure_lines(failed)));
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
    set_progress(done, total);
    set_status(text);
}

void GameCard::set_progress(qint64 done, qint64 total) {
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
}

void GameCard::apply(const CardView &view, const std::function<Action(CardAction)> &action_of, Action on_cancel) {
    set_status(view.status);
    if (!view.primary)
        clear_actions();
    else if (view.secondary)
        set_actions(view.primary->text, action_of(view.primary->action), view.secondary->text,
                    action_of(view.secondary->action));
    else
        set_actions(view.primary->text, action_of(view.primary->action));
    show_failures(view.failed);
    if (view.job)
        show_job(*view.job, std::move(on_cancel));
    else
        set_busy(false);
}

void GameCard::show_job(const JobView &job, Action on_cancel) {
    set_busy(true);
    offer_cancel(std::move(on_cancel));
    btn_cancel->setEnabled(job.cancel_enabled);
    if (job.status)
        on_progress(job.done, job.total, *job.status);
}

} // namespace thornmere::app
