#pragma once

// What the user reads, measured in a page of the running program: every text against what is
// behind it.

#include <QColor>
#include <QString>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "e2e/page_driver.h"
#include "support/temp_folder.h"

namespace velok::test {

// WCAG's contrast of text: the ratio of the lighter colour's relative luminance to the darker
// one's, each plus 0.05. Normal-sized text needs 4.5:1; the text of a disabled control, which
// the user still reads to know what it would do, 3:1.
inline constexpr double k_min_contrast = 4.5;
inline constexpr double k_min_disabled_contrast = 3.0;

// A colour's relative luminance, from 0 (black) to 1 (white).
inline double luminance(QRgb c)
{
    auto lin = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(qRed(c)) + 0.7152 * lin(qGreen(c)) + 0.0722 * lin(qBlue(c));
}

inline double contrast(QRgb a, QRgb b)
{
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The same for what Qt draws itself.
inline double contrast_ratio(const QColor &a, const QColor &b)
{
    return contrast(a.rgb(), b.rgb());
}

// The page script that measures what the user reads: every shown element with text of its own
// (of those that match `only`)
// (form fields by their value or placeholder), its colour over the backgrounds beneath it, as
// the engine computes them; a placeholder in the colour `tell_placeholder_colours` read for it.
// Gives the texts below `min` (below `minDisabled` for disabled controls) as "text: ratio (colour
// on background)", or null while an animation or a transition that ends is still running: a
// card fading in or a row lighting up is read once it has come to rest.
inline const char *const k_measure = R"JS(((root, min, only = '*', minDisabled = 3) => {
  if (document.getAnimations().some((a) => a.playState === 'running' && isFinite(a.effect.getComputedTiming().endTime)))
    return null;
  const rgba = (s) => {
    const m = /rgba?\(([^)]*)\)/.exec(s || '');
    if (!m) return null;
    const p = m[1].split(/[\s,\/]+/).filter(Boolean).map(parseFloat);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
  const lum = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const x = lum(a), y = lum(b);
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  };
  // The colour beneath an element: its own background and its ancestors', laid over the web
  // view's white; the opacity of the elements on the way thins the text.
  const beneath = (e) => {
    const layers = [];
    let fade = 1;
    for (let p = e; p; p = p.parentElement) {
      const s = getComputedStyle(p);
      fade *= Number(s.opacity);
      if (s.backgroundImage && s.backgroundImage !== 'none') return { image: true };
      const c = rgba(s.backgroundColor);
      if (c && c[3] > 0) {
        layers.push(c);
        if (c[3] >= 1) break;
      }
    }
    let bg = [255, 255, 255, 1];
    for (const l of layers.reverse()) bg = over(l, bg);
    return { bg, fade };
  };
  const name = (e) => e.tagName.toLowerCase() + (e.className && typeof e.className === 'string' ? '.' + e.className.trim().split(/\s+/).join('.') : '');
  const out = [];
  let seen = 0;
  for (const e of root.querySelectorAll(only)) {
    if (e.closest('svg, option, script, style')) continue;
    const disabled = !!e.closest(':disabled');
    const field = e.matches('input:not([type=range]):not([type=checkbox]):not([type=radio]):not([type=color]), textarea, select');
    let text = '';
    let pseudo = null;
    if (field) {
      text = e.tagName === 'SELECT' ? (e.selectedOptions[0] || {}).text || '' : e.value;
      if (!text && e.placeholder) { text = e.placeholder; pseudo = '::placeholder'; }
    } else {
      for (const n of e.childNodes) if (n.nodeType === 3) text += n.nodeValue;
    }
    text = text.trim();
    if (!text) continue;
    const s = getComputedStyle(e);
    if (s.visibility !== 'visible' || !e.getClientRects().length) continue;
    if (parseFloat(s.fontSize) === 0) continue; // a mark drawn in place of its text
    const r = e.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) continue;
    const under = beneath(e);
    if (under.image) { out.push(text.slice(0, 40) + ': over a picture (' + name(e) + ')'); continue; }
    // The engine answers getComputedStyle(field, '::placeholder') with the field's own colour.
    const told = pseudo && window.__vkPlaceholderColour && window.__vkPlaceholderColour.get(e);
    if (pseudo && !told) { out.push(text.slice(0, 40) + ': placeholder colour not read (' + name(e) + ')'); continue; }
    const fg = rgba(pseudo ? told : getComputedStyle(e).color);
    fg[3] *= under.fade;
    const shown = over(fg, under.bg);
    const q = ratio(shown, under.bg);
    seen++;
    if (q < (disabled ? minDisabled : min))
      out.push(text.slice(0, 40) + ': ' + q.toFixed(2) + ' (' + shown.slice(0, 3).map(Math.round) + ' on ' + under.bg.slice(0, 3).map(Math.round) + ', ' + name(e) + (disabled ? ', disabled' : '') + ')');
  }
  return { seen, low: out };
}))JS";

// Reads the colour the engine draws each field's placeholder in, from the placeholder element of
// the field's own shadow tree (the page's scripts cannot reach it), and tells it to the page:
// `window.__vkPlaceholderColour`, a map from field to colour, which `k_measure` reads. False
// when the engine did not answer.
inline bool tell_placeholder_colours(PageDriver &p)
{
    if (!p.call("DOM.enable", json::object()) || !p.call("CSS.enable", json::object()))
        return false;
    bool told = false;
    if (const auto doc = p.call("DOM.getDocument", { { "depth", -1 }, { "pierce", true } })) {
        told = true;
        // (field, placeholder element) pairs: the placeholder lies in the field's user-agent
        // shadow tree, marked as the engine's placeholder part.
        std::vector<std::pair<int, int>> found;
        const std::function<void(const json &, int)> walk = [&](const json &node, int field) {
            const json attributes = node.value("attributes", json::array());
            for (std::size_t i = 0; field && i + 1 < attributes.size(); i += 2)
                if (attributes[i] == "pseudo" && attributes[i + 1] == "-webkit-input-placeholder")
                    found.emplace_back(field, node.value("nodeId", 0));
            for (const json &child : node.value("children", json::array()))
                walk(child, field);
            for (const json &shadow : node.value("shadowRoots", json::array()))
                walk(shadow,
                    shadow.value("shadowRootType", "") == "user-agent" ? node.value("nodeId", 0)
                                                                       : field);
            if (node.contains("contentDocument"))
                walk(node["contentDocument"], field);
        };
        walk((*doc)["root"], 0);
        for (const auto &[field, placeholder] : found) {
            const auto style = p.call("CSS.getComputedStyleForNode", { { "nodeId", placeholder } });
            const auto object = p.call("DOM.resolveNode", { { "nodeId", field } });
            if (!style || !object) {
                told = false;
                continue;
            }
            std::string colour;
            for (const json &property : (*style)["computedStyle"])
                if (property.value("name", "") == "color")
                    colour = property.value("value", "");
            told = p.call("Runtime.callFunctionOn",
                        { { "objectId", (*object)["object"].value("objectId", "") },
                            { "functionDeclaration",
                                "function (c) { (window.__vkPlaceholderColour = "
                                "window.__vkPlaceholderColour || new WeakMap()).set(this, c); }" },
                            { "arguments", json::array({ { { "value", colour } } }) } })
                       .has_value()
                && told;
        }
    }
    p.call("CSS.disable", json::object());
    p.call("DOM.disable", json::object());
    return told;
}

// The texts under the element that `root` evaluates to (those of the elements that match `only`)
// below the least contrast, measured once the page is at rest: {seen, low}, or none when the page
// never came to rest.
inline std::optional<json> low_texts(
    PageDriver &p, const QString &root, const QString &only = QStringLiteral("*"))
{
    std::optional<json> low;
    const QString script = QStringLiteral("%1(%2, %3, %4, %5)")
                               .arg(QLatin1String(k_measure), root)
                               .arg(k_min_contrast)
                               .arg(QString::fromStdString(json(only.toStdString()).dump()))
                               .arg(k_min_disabled_contrast);
    if (!wait_until(
            [&] {
                if (!tell_placeholder_colours(p))
                    return false;
                low = p.eval(script);
                return low && low->is_object();
            },
            20000))
        return std::nullopt;
    return low;
}

} // namespace velok::test
