/*
 * Turns the design tokens into the application style sheet and loads fonts, images and the icon
 * from the asset folder. Each loader asks asset_dir() for the folder at the time of the call, so
 * an override takes effect on the next load but does not change what was loaded before. A missing
 * file is not an error here: fonts are skipped and images come back absent, which leaves the
 * fallback to the caller or to the font lists in the sheet.
 */
#include "app/theme.h"

#include "modules/config.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QStringList>

#include <utility>

namespace thornmere::theme {

namespace {

// The one slot for the override, made on first use. It is returned by reference so that
// asset_dir() reads what set_asset_dir_override() stored.
std::optional<QString> &asset_dir_override() {
    static std::optional<QString> dir;
    return dir;
}

// One block of the sheet. The declarations are a vector of pairs, not a map, so they are written
// out in the order given.
struct Rule {
    QString selector;
    std::vector<std::pair<QString, QString>> declarations;
};

// Named families are quoted because they may contain spaces; the generic one must stay bare to
// count as a keyword. "Segoe UI" with sans-serif gives "Segoe UI" in quotes, a comma, then
// sans-serif.
QString families(const QStringList &named, const QString &generic) {
    QStringList parts;
    for (const QString &family : named)
        parts << QLatin1Char('"') + family + QLatin1Char('"');
    parts << generic;
    return parts.join(QStringLiteral(", "));
}

// "1px" and BORDER give "1px solid #2a2733".
QString solid(const QString &width, const QString &colour) { return width + QStringLiteral(" solid ") + colour; }

} // namespace

QString stylesheet() {
    const QString ui = QStringLiteral("Segoe UI");
    const QString sans = QStringLiteral("sans-serif");
    // Order matters: of two rules equally specific, the later one wins. QPushButton:disabled
    // therefore stands after QPushButton:default, so a disabled default button gets muted text.
    // Rules with an object name, such as QPushButton#Primary, outrank the plain type wherever they
    // stand.
    const std::vector<Rule> rules = {
        {"QWizard, QWizardPage, QWidget",
         {{"background-color", BG}, {"color", FG}, {"font-family", families({ui}, sans)}, {"font-size", "14px"}}},
        {"QLabel#H1",
         {{"font-family", families({HEADING_FONT, ui}, sans)},
          {"font-size", "30px"},
          {"font-weight", "800"},
          {"color", FG}}},
        {"QLabel#H2",
         {{"font-family", families({HEADING_FONT, ui}, sans)},
          {"font-size", "20px"},
          {"font-weight", "700"},
          {"color", FG}}},
        {"QLabel#Muted", {{"color", FG_MUTED}}},
        {"QLabel#UpdateNudge",
         {{"background-color", BG_RAISED},
          {"border", solid("1px", ACCENT)},
          {"border-radius", "6px"},
          {"color", FG},
          {"padding", "10px 12px"}}},
        {"QLabel#Mono, QPlainTextEdit",
         {{"font-family", families({MONO_FONT, "Consolas"}, "monospace")}, {"font-size", "12px"}}},
        {"QFrame#Banner", {{"background-color", BG_RAISED}, {"border-bottom", solid("2px", ACCENT)}}},
        {"QPlainTextEdit",
         {{"background-color", BG_INPUT},
          {"border", solid("1px", BORDER)},
          {"border-radius", "6px"},
          {"color", FG_MUTED},
          {"padding", "8px"}}},
        {"QProgressBar",
         {{"background-color", BG_INPUT},
          {"border", solid("1px", BORDER)},
          {"border-radius", "8px"},
          {"height", "18px"},
          {"text-align", "center"},
          {"color", FG}}},
        {"QProgressBar::chunk", {{"background-color", ACCENT}, {"border-radius", "7px"}}},
        {"QPushButton",
         {{"background-color", BG_RAISED},
          {"border", solid("1px", BORDER)},
          {"border-radius", "6px"},
          {"padding", "8px 18px"},
          {"color", FG}}},
        {"QPushButton:hover", {{"border-color", ACCENT}}},
        {"QPushButton:default", {{"background-color", ACCENT}, {"border-color", ACCENT}, {"color", BG}}},
        {"QPushButton:default:hover", {{"background-color", ACCENT_BRIGHT}}},
        {"QPushButton#Primary",
         {{"background-color", ACCENT},
          {"border-color", ACCENT},
          {"color", BG},
          {"padding", "8px 20px"},
          {"font-weight", "600"}}},
        {"QPushButton#Primary:hover", {{"background-color", ACCENT_BRIGHT}}},
        {"QPushButton#Primary:disabled",
         {{"background-color", BG_RAISED}, {"color", FG_MUTED}, {"border-color", BORDER}}},
        {"QPushButton:disabled", {{"color", FG_MUTED}, {"border-color", BORDER}}},
        {"QCheckBox", {{"spacing", "10px"}}},
        {"QCheckBox::indicator",
         {{"width", "20px"},
          {"height", "20px"},
          {"border", solid("1px", BORDER)},
          {"border-radius", "4px"},
          {"background", BG_INPUT}}},
        {"QCheckBox::indicator:checked", {{"background", ACCENT}, {"border-color", ACCENT}}},
        {"QLineEdit",
         {{"background-color", BG_INPUT},
          {"border", solid("1px", BORDER)},
          {"border-radius", "6px"},
          {"padding", "6px 8px"},
          {"color", FG}}},
    };

    // Writes each rule as a block: QLabel#Muted becomes its selector with an opening brace, an
    // indented "color: #8d8a92;" and a closing brace.
    QString text;
    for (const Rule &rule : rules) {
        text += rule.selector + QStringLiteral(" {\n");
        for (const auto &[property, value] : rule.declarations)
            text += QStringLiteral("    ") + property + QStringLiteral(": ") + value + QStringLiteral(";\n");
        text += QStringLiteral("}\n");
    }
    return text;
}

// Needs the Qt application, as the font database belongs to it. When a file is skipped, the
// sheet's lists fall back to "Segoe UI" for headings and "Consolas" for monospaced text.
void load_fonts() {
    const QDir dir(detail::asset_dir());
    for (const QString &name : {QStringLiteral("Syne-Bold.ttf"), QStringLiteral("DMMono-Regular.ttf")}) {
        const QString path = dir.filePath(name);
        if (QFileInfo(path).isFile())
            QFontDatabase::addApplicationFont(path);
    }
}

std::optional<QPixmap> asset_pixmap(const QString &name) {
    const QString path = QDir(detail::asset_dir()).filePath(name);
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    QPixmap pixmap(path);
    // The file exists but could not be decoded; the caller gets the same answer as for a missing
    // one.
    if (pixmap.isNull())
        return std::nullopt;
    return pixmap;
}

std::optional<QIcon> window_icon() {
    const QIcon icon(QDir(detail::asset_dir()).filePath(QStringLiteral("thornmere.ico")));
    // QIcon reads its file lazily, so an icon built from a missing file is not null. Asking for
    // its sizes is what shows whether there is an image in it.
    if (icon.availableSizes().isEmpty())
        return std::nullopt;
    return icon;
}

namespace detail {

QString asset_dir() {
    // An override wins over both lookups and is returned as given, without a check that the folder
    // exists.
    if (const auto &dir = asset_dir_override())
        return *dir;
    // The packed program carries its assets in a folder beside the executable; the build tree has none there.
    if (QCoreApplication::instance()) {
        const QString packed = QCoreApplication::applicationDirPath() + QStringLiteral("/assets");
        if (QFileInfo(packed).isDir())
            return packed;
    }
    // Reached when there is no assets folder beside the executable, or no application object yet
    // to ask for its path.
    if (const auto root = config::source_root())
        return *root + QStringLiteral("/assets");
    // Last resort without a source root: the path may not exist. The loaders test each file, so a
    // missing folder simply looks like missing assets.
    return QCoreApplication::applicationDirPath() + QStringLiteral("/assets");
}

void set_asset_dir_override(std::optional<QString> dir) { asset_dir_override() = std::move(dir); }

} // namespace detail

} // namespace thornmere::theme
