// Evaluated in a tab's page after each load: the page's title and up to four icon candidates,
// best first, as one JSON text ("{}" when anything throws).
(() => {
  try {
    const isSvg = (link) =>
      (link.getAttribute('type') || '').toLowerCase().includes('svg') ||
      /\.svg(\?.*)?$/i.test(link.href);
    const score = (link) => {
      if (isSvg(link)) return 1000;
      const size = parseInt((link.getAttribute('sizes') || '').split('x')[0], 10) || 0;
      let s = size >= 16 && size <= 64 ? 500 - size : size > 64 ? 200 : 300;
      if ((link.getAttribute('rel') || '').toLowerCase().includes('apple')) s -= 100;
      return s;
    };
    const isIconLink = (link) => {
      const rel = (link.getAttribute('rel') || '').toLowerCase();
      const words = rel.split(/\s+/);
      return (
        (words.includes('icon') || words.includes('apple-touch-icon') || rel === 'shortcut icon') &&
        (link.getAttribute('href') || '') !== ''
      );
    };
    const links = Array.from(document.querySelectorAll('link')).filter(isIconLink);
    const ranked = links
      .map((link, i) => ({ href: link.href, score: score(link), i }))
      .sort((a, b) => b.score - a.score || a.i - b.i)
      .map((c) => c.href);
    if (location.protocol === 'http:' || location.protocol === 'https:') {
      ranked.push(location.origin + '/favicon.ico');
    }
    // The program keeps the first 4096 UTF-16 units of a title and drops a high surrogate left
    // at the cut; one unit more lets it cut exactly as it would the whole title, and a title of
    // megabytes is not copied, sent and parsed after every load.
    return JSON.stringify({
      icons: ranked.slice(0, 4),
      title: document.title.slice(0, 4097),
      url: location.href,
    });
  } catch (e) {
    return '{}';
  }
})();
