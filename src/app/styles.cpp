/*
 * Builds style-sheet texts from literals and the theme's colours. Most functions pass a template
 * through styled(), which fills in the {TOKEN} names. cover_style joins its text by hand instead,
 * because its colour comes from the caller and has to pass cover_colour first. No state is kept,
 * so the functions can be called in any order.
 */
#include "app/styles.h"

#include "app/theme.h"

#include <QColor>
#include <QLatin1String>
#include <QRegularExpression>

#include <utility>

namespace thornmere::app::detail {

namespace {

// The accent comes from the catalog and goes into a style sheet: only a colour may get there.
QString cover_colour(const QString &accent) {
    // One number and then two or three more, so "rgba(10, 20, 30, 50%)" matches and "rgb(10, 20)"
    // does not. Inside the brackets only digits, dots, percent signs, commas and whitespace fit,
    // which leaves no way to close the declaration and start another.
    static const QRegularExpression functional(
        QStringLiteral("^(rgb|rgba|hsv|hsva|hsl|hsla)\\(\\s*[0-9.%]+(\\s*,\\s*[0-9.%]+){2,3}\\s*\\)$"),
        QRegularExpression::CaseInsensitiveOption);
    // QColor knows colour names and # notation but not the functional forms, hence the second
    // test.
    if (QColor::isValidColor(accent) || functional.match(accent).hasMatch())
        return accent;
    return theme::ACCENT;
}

} // namespace

QString styled(QString text) {
    // Each name includes both braces, so {BG} cannot match inside {BG_RAISED} and the order of the
    // entries does not matter.
    const std::pair<const char *, const QString *> tokens[] = {
        {"{BG_RAISED}", &theme::BG_RAISED},
        {"{BG_INPUT}", &theme::BG_INPUT},
        {"{FG_MUTED}", &theme::FG_MUTED},
        {"{ACCENT_BRIGHT}", &theme::ACCENT_BRIGHT},
        {"{ACCENT}", &theme::ACCENT},
        {"{BORDER}", &theme::BORDER},
        {"{BG}", &theme::BG},
        {"{FG}", &theme::FG},
    };
    for (const auto &[name, value] : tokens)
        text.replace(QLatin1String(name), *value);
    return text;
}

// Only the cover's colour differs from card to card.
QString card_style() {
    // The labels need a transparent background because the application sheet gives every QWidget
    // the window colour, which would show as boxes on the raised card.
    return styled(QStringLiteral("QFrame#GameCard { background-color: {BG_RAISED}; border: 1px solid {BORDER}; "
                                 "border-radius: 10px; }QFrame#GameCard QLabel { background: transparent; border: "
                                 "none; }QFrame#GameCard QLabel#Muted, QFrame#GameCard QLabel#Status { color: "
                                 "{FG_MUTED}; font-size: 12px; }"));
}

QString cover_style(const QString &accent) {
    // The upper corners use the same 10px radius as the card's border, so the cover follows the
    // card's outline.
    return QStringLiteral("QLabel { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 ") +
           cover_colour(accent) +
           QStringLiteral(", stop:1 #201c14); color: #0b0a0f; font-size: 19px; font-weight: 800; "
                          "border-top-left-radius: 10px; border-top-right-radius: 10px; padding: "
                          "6px; }");
}

QString details_link_style() {
    // Zero padding and minimum height undo the application sheet's button padding; the link then
    // takes little more room than its text.
    return styled(QStringLiteral(
        "QPushButton { color: {ACCENT}; background: transparent; border: none; padding: 0px; min-height: 0px; "
        "font-size: 12px; text-decoration: underline; }QPushButton:focus { color: {ACCENT_BRIGHT}; }"));
}

// Without a selector these declarations reach the child widgets too. That is why the styles for
// the sidebar's labels say "border: none".
QString sidebar_style() {
    return styled(QStringLiteral("background-color: {BG_RAISED}; border-right: 1px solid {BORDER};"));
}

QString logo_style() {
    return styled(
        QStringLiteral("color: {ACCENT}; font-size: 19px; font-weight: 800; letter-spacing: 2px; border: none;"));
}

QString sublabel_style() {
    return styled(QStringLiteral("color: {FG_MUTED}; font-size: 10px; letter-spacing: 4px; border: none;"));
}

QString navigation_style() {
    return styled(QStringLiteral("color: {FG}; font-size: 14px; font-weight: 600; border: none;"));
}

QString version_style() { return styled(QStringLiteral("color: {FG_MUTED}; font-size: 11px; border: none;")); }

QString title_style() { return QStringLiteral("font-size: 24px; font-weight: 800;"); }

QString head_note_style() { return styled(QStringLiteral("color: {FG_MUTED}; font-size: 12px;")); }

QString empty_library_style() { return styled(QStringLiteral("color: {FG_MUTED};")); }

QString update_status_style() {
    // The transparent background lets the banner's raised colour through in place of the
    // application-wide one.
    return styled(QStringLiteral("background-color: transparent; color: {FG_MUTED}; font-size: 12px;"));
}

} // namespace thornmere::app::detail
