/*
 * Draws label text that may differ from text() and keeps height, alignment and tooltip in step
 * with what is drawn. NoteLabel works out its cut text anew from the text, font and contents width
 * each time it paints or updates its tooltip. StatusLabel keeps its last result and asks shown()
 * for it when measuring its height, finding its first line and painting. Those three must pass the
 * same inner width, or the height given to the layout would not match the lines on screen.
 */
#include "app/labels.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>
#include <vector>

namespace thornmere::app::detail {

// These texts come from the network.
QString plain_tooltip(const QString &text) {
    // Empty must stay empty: Qt shows no tooltip for an empty string, while an empty pair of tags
    // would count as text.
    if (text.isEmpty())
        return text;
    // Escaping comes before the line breaks, or the inserted tags would be escaped too. "a<b", a
    // newline and "c" become "<qt>a&lt;b<br>c</qt>".
    return QStringLiteral("<qt>") + text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) +
           QStringLiteral("</qt>");
}

QString elide_at_word(const QString &text, const QFontMetrics &metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    const QString ellipsis = QStringLiteral("\u2026");
    QString best;
    // Tries the text up to each space in turn; indexOf gives -1 after the last one, which ends the
    // loop. The whole text needs no try here, as the check above has ruled it out.
    for (qsizetype space = text.indexOf(QLatin1Char(' ')); space > 0;
         space = text.indexOf(QLatin1Char(' '), space + 1)) {
        const QString candidate = text.left(space).trimmed() + ellipsis;
        // Candidates grow word by word, so the first one too wide ends the search and the one
        // before it is the answer.
        if (metrics.horizontalAdvance(candidate) > width)
            break;
        best = candidate;
    }
    // Nothing was kept when even the first word is too wide or the text has no space; Qt then cuts
    // inside the word.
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

// Paints without QLabel::paintEvent, which would draw the whole text(). The single-line flag keeps
// a newline in the note from starting a second line.
void NoteLabel::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), int(alignment()) | Qt::TextSingleLine, palette(), isEnabled(),
                          shown(), foregroundRole());
}

// The width decides whether the text is cut, so the tooltip has to be worked out again after each
// resize.
void NoteLabel::resizeEvent(QResizeEvent *event) {
    QLabel::resizeEvent(event);
    update_tooltip();
}

void NoteLabel::update_tooltip() {
    // The tooltip appears only when something is hidden; the empty string removes one left from a
    // narrower width.
    const bool cut = shown() != text();
    setToolTip(cut ? plain_tooltip(text()) : QString());
}

namespace {

// The status line as drawn `width` wide. Only spaces change, to non-breaking ones.
QString keep_together(const QString &text, const QFontMetrics &metrics, int width) {
    // The lookarounds make the match the space alone. The last one refuses a unit that runs on
    // into a word: "12 s" is joined, "12 seconds" is not.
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
    // Positions found in `text` stay valid in `drawn`, because each change swaps one character for
    // one.
    std::vector<qsizetype> joins;
    for (auto it = unit.globalMatch(text); it.hasNext();)
        joins.push_back(it.next().capturedStart());
    for (auto it = arrow.globalMatch(text); it.hasNext();) {
        // The match is space, arrow, space, so its first and last characters are the ones to join.
        // In "1.2 → 1.3" it spans 3 to 6, giving 3 and 5.
        const auto match = it.next();
        joins.push_back(match.capturedStart());
        joins.push_back(match.capturedEnd() - 1);
    }
    for (const qsizetype at : joins)
        drawn[at] = nbsp;
    // A run too wide for a line wraps where it would have anyway.
    for (const qsizetype at : joins) {
        // An earlier pass has already given this join back together with its run.
        if (drawn[at] != nbsp)
            continue;
        // A run reaches from one ordinary space to the next. Without a space before it,
        // lastIndexOf gives -1 and the run begins at 0.
        const qsizetype begin = drawn.lastIndexOf(space, at) + 1;
        qsizetype end = drawn.indexOf(space, at);
        if (end < 0)
            end = drawn.size();
        if (metrics.horizontalAdvance(drawn.mid(begin, end - begin)) <= width)
            continue;
        // The whole run is given back, not just this join, so several units or arrows chained
        // together all wrap normally again.
        for (const qsizetype other : joins)
            if (other >= begin && other < end)
                drawn[other] = space;
    }
    return drawn;
}

} // namespace

QString StatusLabel::shown(int width) const {
    // The result depends on width, text and font. The first two are compared here, so setText
    // needs no hook; changeEvent covers the font by setting the width to -1.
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
    // Left and right follow the direction of the text itself, not that of the widget.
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
    const QRect box = fontMetrics().boundingRect(0, 0, inner, 2000,
                                                 text_flags(drawn) & ~(Qt::AlignVCenter | Qt::AlignHCenter), drawn);
    return std::max(box.height() + around.top() + around.bottom() + 2 * margin(), minimumHeight());
}

// The flags include the vertical alignment, so the top of the measured text moves with it. A top
// of 4 and a line height of 16 give 12.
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
    // QLabel's own painting is bypassed from here on, so the frame has to be drawn too.
    drawFrame(&painter);
    QStyleOption option;
    option.initFrom(this);
    // Forces the same direction that text_flags used for the alignment, so the two cannot
    // disagree.
    const int direction = drawn.isRightToLeft() ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight;
    style()->drawItemText(&painter, inner, text_flags(drawn) | direction, option.palette, isEnabled(), drawn,
                          foregroundRole());
}

} // namespace thornmere::app::detail
