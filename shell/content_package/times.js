// Every time the pages show is written by this one module, in the
// session's locale: its own clock (12 or 24 hours) and its own dates. The
// chat's list, its transcript and the projects page all write times so.
function pageLocale() {
  const wanted = [...(navigator.languages || []), navigator.language,
                  document.documentElement.lang].filter(
      (l) => typeof l === "string" && l);
  try {
    const known = Intl.DateTimeFormat.supportedLocalesOf(wanted);
    return known.length ? known[0] : undefined;
  } catch (e) {
    return undefined;
  }
}

const LOCALE = pageLocale();
const FORMATS = {
  time: new Intl.DateTimeFormat(LOCALE, {hour: "numeric", minute: "2-digit"}),
  day: new Intl.DateTimeFormat(LOCALE, {month: "short", day: "numeric"}),
  date: new Intl.DateTimeFormat(LOCALE, {dateStyle: "medium"}),
  full: new Intl.DateTimeFormat(LOCALE, {dateStyle: "medium",
                                         timeStyle: "short"}),
};

// A time given in seconds or milliseconds, as a Date (null when none).
export function dateOf(value) {
  let at = typeof value === "string" && /^\d+$/.test(value) ? Number(value) :
      value;
  if (typeof at !== "number" || !Number.isFinite(at) || at <= 0) return null;
  if (at < 1e11) at *= 1000;
  return new Date(at);
}

// `value` (seconds or milliseconds) in the session's locale: "full" gives
// the date and the time; otherwise today's times show the time, this
// year's the day, older ones the date.
export function formatWhen(value, style) {
  const date = dateOf(value);
  if (!date) return "";
  if (style === "full") return FORMATS.full.format(date);
  const now = new Date();
  if (date.toDateString() === now.toDateString()) {
    return FORMATS.time.format(date);
  }
  return date.getFullYear() === now.getFullYear() ?
      FORMATS.day.format(date) : FORMATS.date.format(date);
}
