// Small windows and zoom: the main window shrinks to a size that fits a
// 1280 × 720 screen beside its panels, and no smaller; Ctrl with + and −
// zooms the page in steps and Ctrl+0 takes it back; at 200 % the pages
// reflow, the play bar's parts side by side or stacked but never over one
// another, in English, German and Ukrainian.

#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using namespace journey;

const std::string kControl = "\uE009";

struct Language {
    std::string tag, suffix;
};
const Language kLanguages[] = {{"en-US", "en"}, {"de-DE", "de"}, {"uk-UA", "uk"}};
void PrintTo(const Language& l, std::ostream* os) { *os << l.suffix; }

class WindowSize : public WindowJourney, public ::testing::WithParamInterface<Language> {
  protected:
    // The main window's size as the X server shows it.
    std::string main_size() {
        for (const auto& w : desk::shown_windows(desktop_->display()))
            if (w.title == "Wrenfold") return std::to_string(w.width) + "x" + std::to_string(w.height);
        return "none";
    }
    bool main_size_is(const std::string& size) {
        return desk::wait_for([&] { return main_size() == size; }, 30s);
    }
    // A page from the sidebar, clicked by the page itself: the driver's
    // pointer does not follow the zoom.
    void go_zoomed(const std::string& page) {
        driver_->execute("return document.querySelector(" + quoted(testid("nav-" + page)) + ").click(), true;");
        ASSERT_TRUE(driver_->wait_until("return location.hash === '#/" + page + "';"));
    }
    int inner_width() { return std::stoi(driver_->execute("return String(innerWidth);").as_string()); }

    // What of the page shown now overlaps or runs out of it: the controls
    // and texts of `scope` that cover one another, any that reaches past the
    // view's right edge, and a page that scrolls sideways. Empty when none.
    std::string overlaps(const std::string& scope) {
        return driver_
            ->execute(
                "const root = document.querySelector(" + quoted(scope) + "); if (!root) return 'no ' + " + quoted(scope) + ";"
                "const shown = e => { const r = e.getBoundingClientRect(); return r.width > 1 && r.height > 1 && !e.closest('.sr-only') && getComputedStyle(e).visibility !== 'hidden'; };"
                "const parts = [...root.querySelectorAll('button, select, input, a, img, [role=\"progressbar\"], span, strong, div')]"
                "  .filter(e => shown(e) && !e.closest('[aria-hidden=\"true\"]') && (e.matches('button, select, input, a, img, [role=\"progressbar\"]') ||"
                "    [...e.childNodes].some(n => n.nodeType === 3 && n.textContent.trim())))"
                "  .filter(e => !e.parentElement.closest('button, a, select'));"
                "const out = []; const name = e => e.outerHTML.slice(0, 70);"
                "for (let i = 0; i < parts.length; ++i) {"
                "  const a = parts[i].getBoundingClientRect();"
                "  if (a.right > innerWidth + 0.5) out.push('past the edge: ' + name(parts[i]));"
                "  for (let j = i + 1; j < parts.length; ++j) {"
                "    if (parts[i].contains(parts[j]) || parts[j].contains(parts[i])) continue;"
                "    const b = parts[j].getBoundingClientRect();"
                "    const x = Math.min(a.right, b.right) - Math.max(a.left, b.left), y = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);"
                "    if (x > 1 && y > 1) out.push(name(parts[i]) + ' over ' + name(parts[j]));"
                "  }"
                "}"
                "return out.join('\\n');")
            .as_string() + sideways();
    }
    // "the page scrolls sideways" when it does, else empty.
    std::string sideways() {
        return driver_
            ->execute("const c = document.querySelector('.content');"
                      "return (c && c.scrollWidth > c.clientWidth + 1) || document.documentElement.scrollWidth > innerWidth + 1"
                      "  ? 'the page scrolls sideways' : '';")
            .as_string();
    }
};

INSTANTIATE_TEST_SUITE_P(Languages, WindowSize, ::testing::ValuesIn(kLanguages), [](const auto& info) { return info.param.suffix; });

TEST_P(WindowSize, ShrinksToFitASmallScreenAndReflowsAtTwiceTheZoom) {
    const auto& lang = GetParam();
    seed_installation("A rather long installation name");
    use_language(lang.tag);
    open_window();
    ASSERT_TRUE(main_size_is("1100x700")) << main_size();

    // A 1280 × 720 screen less its panels and title bar: the window takes it.
    driver_->set_window_size(1000, 620);
    ASSERT_TRUE(main_size_is("1000x620")) << main_size();
    EXPECT_EQ(overlaps(".main-bar"), "");
    // Smaller than its minimum: it stops there.
    driver_->set_window_size(700, 400);
    ASSERT_TRUE(main_size_is("960x600")) << main_size();
    EXPECT_EQ(overlaps(".main-bar"), "");
    // A usual installation's name beside Play shows whole, on two lines if need be.
    EXPECT_TRUE(driver_->wait_until("const n = document.querySelector('.main-switch-name');"
                                    "if (!n || innerWidth > 960) return false;"
                                    "n.textContent = 'Vanilla 1.21.4';"
                                    "return n.scrollHeight <= n.clientHeight + 1 && n.scrollWidth <= n.clientWidth + 1;"))
        << driver_->execute("const n = document.querySelector('.main-switch-name');"
                            "return n ? `${n.scrollWidth}x${n.scrollHeight} in ${n.clientWidth}x${n.clientHeight}` : 'none';")
               .as_string();
    shot("window_smallest_" + lang.suffix);

    // Zoom: five steps in are 200 %, the page laid out at half the width.
    driver_->set_window_size(1200, 660);
    ASSERT_TRUE(main_size_is("1200x660")) << main_size();
    // The X window takes its size before the page is laid out at it.
    ASSERT_TRUE(driver_->wait_until("return innerWidth === 1200;")) << inner_width();
    const int full = inner_width();
    driver_->execute("return document.querySelector('[data-testid=\"nav-main\"]').focus(), true;");
    driver_->execute("window.__keys = []; addEventListener('keydown', e => window.__keys.push(e.key + (e.ctrlKey ? '+ctrl' : '')), true); return true;");
    driver_->chord(kControl, "=");
    ASSERT_TRUE(driver_->wait_until("return innerWidth < " + std::to_string(full) + ";", 10s))
        << inner_width() << " " << driver_->execute("return window.__keys.join(',');").as_string();
    driver_->chord(kControl, "====");
    ASSERT_TRUE(driver_->wait_until("return Math.abs(innerWidth * 2 - " + std::to_string(full) + ") <= 2;")) << inner_width();
    go_zoomed("main");
    EXPECT_EQ(overlaps(".main-bar"), "");
    shot("window_zoom_200_main_" + lang.suffix);
    EXPECT_EQ(axe_violations(), "") << "the main page at 200 %";
    // Each page once what it loads has come: its card of the installation,
    // the numbers of the settings' store card.
    const struct {
        std::string page, loaded;
    } pages[] = {{"installations", "[data-testid=\"inst-card\"]"}, {"settings", "[data-testid=\"resource-store\"] .store-stats"}};
    for (const auto& p : pages) {
        SCOPED_TRACE(p.page);
        go_zoomed(p.page);
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector(" + quoted(p.loaded) + ");"));
        EXPECT_EQ(sideways(), "");
        shot("window_zoom_200_" + p.page + "_" + lang.suffix);
        EXPECT_EQ(axe_violations(), "") << "at 200 %";
    }
    go_zoomed("main");
    // Out again, and back to its size.
    driver_->chord(kControl, "-");
    ASSERT_TRUE(driver_->wait_until("return innerWidth * 2 > " + std::to_string(full) + " + 2;")) << inner_width();
    driver_->chord(kControl, "0");
    ASSERT_TRUE(driver_->wait_until("return innerWidth === " + std::to_string(full) + ";")) << inner_width();
}

}  // namespace
