#pragma once

// The two labels whose drawing differs from a plain QLabel's: the header note and a card's status line.
#include <QLabel>
#include <QString>

class QFontMetrics;

namespace thornmere::app::detail {

// Tooltips take anything that looks like markup as markup: `text` as a tooltip that shows it as written.
QString plain_tooltip(const QString &text);

// The longest start of `text` that ends at a word and fits `width` with "…" after it; the text itself when it
// fits, and a cut inside the first word only when not even that fits.
QString elide_at_word(const QString &text, const QFontMetrics &metrics, int width);

// The header note: text() stays whole, and a text too long for the room it gets is drawn cut at a word,
// with the whole text as its tooltip. It never makes the window wider.
class NoteLabel : public QLabel {
public:
    using QLabel::QLabel;
    void set_note(const QString &text);
    QString shown() const; // what is drawn
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void update_tooltip();
};

// A card's status line: text() is what the launcher wrote. It is drawn with a number kept with its unit, and
// two versions with their arrow, on one line wherever that unit or pair fits on a line at all.
class StatusLabel : public QLabel {
public:
    using QLabel::QLabel;
    int heightForWidth(int width) const override;
    // From the label's top, the middle of its first drawn line: what sits beside it lines up with it.
    int first_line_middle() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QString shown(int width) const;
    int text_flags(const QString &drawn) const;
    mutable QString shown_of_;
    mutable int shown_width_ = -1;
    mutable QString shown_;
};

} // namespace thornmere::app::detail
