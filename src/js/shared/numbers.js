// Numbers with decimals as the interface language writes them: "1,3" in German and Russian,
// "1.3" in English.

const formats = new Map();

// `value` with exactly `digits` decimals, in the language `lang` (the interface language by
// default); digits are not grouped.
export function decimal(value, digits, lang = globalThis.vkI18n?.lang || "ru") {
  const n = Number(value);
  if (!Number.isFinite(n)) return String(value);
  const key = lang + "|" + digits;
  let format = formats.get(key);
  if (!format) {
    try {
      format = new Intl.NumberFormat(lang, {
        minimumFractionDigits: digits,
        maximumFractionDigits: digits,
        useGrouping: false,
      });
    } catch {
      format = { format: (x) => x.toFixed(digits) };
    }
    formats.set(key, format);
  }
  return format.format(n);
}
