// qen's report viewer. The generator marks every tagged fact of the report with a data-brindle-fact
// attribute (and data-brindle-kind "n" for numbers, "t" for text) and writes the facts as data beside
// the document (brindle-data.json). This script shows a column beside the report with a search box, the
// details of the selected fact and a list of all facts; the report's own document makes room for the
// column (it reflows into the space left, or scrolls where it cannot), and a fact chosen by a click, in
// the list or by a search is scrolled into the part of the window the column leaves free. The column
// lives in a shadow root, so the report's style sheets and the viewer's never touch each other. The
// script loads only files of its own viewer: the data, brindle.config.json and the branding style sheet
// that names.
(function () {
  'use strict';

  var XHTML = 'http://www.w3.org/1999/xhtml';
  var VIEWPORT_TAG = '<meta name="viewport" content="width=device-width, initial-scale=1">';
  var FACT = 'data-brindle-fact';
  var HOVER = 'data-brindle-hover';
  var SELECTED = 'data-brindle-selected';
  var HASH = '#brindle-fact=';
  var RAIL = 44;  // the width of the folded column
  var PAGE = 500;  // list rows shown at once
  var PREVIEW = 140;  // characters of a text fact in the list
  var MARGIN = 12;  // room kept around a fact scrolled into view

  var TEXTS = {
    nl: {
      search: 'Zoek in feiten', facts: 'Feiten', close: 'Paneel invouwen', open: 'Paneel openen',
      concept: 'Begrip', name: 'Naam', value: 'Waarde', shown: 'Weergegeven', period: 'Periode',
      entity: 'Entiteit', unit: 'Eenheid', decimals: 'Decimalen', scale: 'Schaal', dimensions: 'Dimensies',
      format: 'Opmaak', document: 'Document', list: 'Alle feiten', more: function (n) { return 'Toon meer (' + n + ' over)'; },
      hidden: 'Verborgen feit: niet zichtbaar in het verslag', nil: 'leeg (nil)', forever: 'altijd',
      none: 'Geen feiten gevonden',
      count: function (n, total) {
        return (n === total ? '' : n + ' van ') + (total === 1 ? '1 feit' : total + ' feiten');
      },
      noLabel: {
        unavailable: 'Geen label: de taxonomie van dit begrip was offline niet beschikbaar.',
        none: 'Geen label: de taxonomie geeft dit begrip geen Nederlands of Engels label.',
        undeclared: 'Geen label: geen schema van de taxonomie declareert dit begrip.'
      },
      notFound: function (url, more) { return 'Niet gevonden: ' + url + (more ? ' en ' + more + ' andere' : '') + '.'; },
      valueNote: {
        'unknown-format': function (f) { return 'De opmaak ' + f + ' wordt niet herkend: de waarde is de tekst zoals weergegeven.'; },
        'not-in-format': function (f) { return 'De tekst past niet bij de opmaak ' + f + ': de waarde is de tekst zoals weergegeven.'; },
        'not-a-number': function () { return 'De tekst is geen getal: de waarde is de tekst zoals weergegeven.'; }
      },
      cut: 'De tekst is ingekort.'
    },
    en: {
      search: 'Search facts', facts: 'Facts', close: 'Fold the panel', open: 'Open the panel',
      concept: 'Concept', name: 'Name', value: 'Value', shown: 'As shown', period: 'Period',
      entity: 'Entity', unit: 'Unit', decimals: 'Decimals', scale: 'Scale', dimensions: 'Dimensions',
      format: 'Format', document: 'Document', list: 'All facts', more: function (n) { return 'Show more (' + n + ' left)'; },
      hidden: 'Hidden fact: not shown in the report', nil: 'empty (nil)', forever: 'forever',
      none: 'No facts found',
      count: function (n, total) {
        return (n === total ? '' : n + ' of ') + (total === 1 ? '1 fact' : total + ' facts');
      },
      noLabel: {
        unavailable: 'No label: the taxonomy of this concept was not available offline.',
        none: 'No label: the taxonomy gives this concept no Dutch or English label.',
        undeclared: 'No label: no schema of the taxonomy declares this concept.'
      },
      notFound: function (url, more) { return 'Not found: ' + url + (more ? ' and ' + more + ' more' : '') + '.'; },
      valueNote: {
        'unknown-format': function (f) { return 'The format ' + f + ' is not understood: the value is the text as shown.'; },
        'not-in-format': function (f) { return 'The text does not fit the format ' + f + ': the value is the text as shown.'; },
        'not-a-number': function () { return 'The text is not a number: the value is the text as shown.'; }
      },
      cut: 'The text was shortened.'
    }
  };

  var state = {
    data: null, byId: {}, haystacks: {}, language: 'en', texts: TEXTS.en, documentIndex: 0,
    hovered: null, selected: null, root: null, ui: {}, searchTimer: 0, open: true, width: 0, extent: 0,
    matches: [], shownRows: 0
  };

  function make(name, attributes, children) {
    var element = document.createElementNS(XHTML, name);
    if (attributes) {
      Object.keys(attributes).forEach(function (key) { element.setAttribute(key, attributes[key]); });
    }
    (children || []).forEach(function (child) {
      element.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
    });
    return element;
  }

  function head() {
    return document.head || document.getElementsByTagNameNS(XHTML, 'head')[0] || document.documentElement;
  }

  // The viewport tag as text, so that an XHTML document (where the HTML form does not parse) still gets
  // one from the element fallback.
  function addViewport() {
    if (document.querySelector('meta[name="viewport"]')) return;
    try {
      head().insertAdjacentHTML('afterbegin', VIEWPORT_TAG);
    } catch (e) {
      head().insertBefore(make('meta', { name: 'viewport', content: 'width=device-width, initial-scale=1' }),
        head().firstChild);
    }
  }

  function pageLanguage() {
    var root = document.documentElement;
    var lang = (state.data && state.data.language) || root.getAttribute('lang') ||
      root.getAttributeNS('http://www.w3.org/XML/1998/namespace', 'lang') || navigator.language || 'en';
    return /^nl\b/i.test(lang) ? 'nl' : 'en';
  }

  function sameViewer(address) {
    try {
      var url = new URL(address, location.href);
      return url.protocol === location.protocol && url.host === location.host;
    } catch (e) {
      return false;
    }
  }

  function fetchJson(name) {
    return fetch(name, { cache: 'no-store', credentials: 'same-origin' }).then(function (response) {
      if (!response.ok) throw new Error(name + ': ' + response.status);
      return response.json();
    });
  }

  // -- labels and values as the interface shows them

  function concept(fact) {
    return (state.data && fact.key && state.data.concepts[fact.key]) || {};
  }

  function labelOf(key) {
    var entry = state.data && key ? state.data.concepts[key] : null;
    var labels = (entry && entry.labels) || {};
    var order = state.language === 'nl' ? ['nl', 'en'] : ['en', 'nl'];
    for (var i = 0; i < order.length; i++) {
      if (labels[order[i]]) return labels[order[i]];
    }
    return null;
  }

  function conceptLabel(key, fallback) {
    return labelOf(key) || fallback || key || '';
  }

  // A decimal number with its digits grouped as the interface's language writes them; other texts as
  // they are.
  function groupDigits(value) {
    var match = /^(-?)(\d+)(?:\.(\d+))?$/.exec(value);
    if (!match) return value;
    var nl = state.language === 'nl';
    var whole = match[2].replace(/\B(?=(\d{3})+(?!\d))/g, nl ? '.' : ',');
    return match[1] + whole + (match[3] ? (nl ? ',' : '.') + match[3] : '');
  }

  function shortUnit(unit) {
    if (!unit) return '';
    var text = unit.replace(/[^\s:/\u00d7]+:/g, '');
    return text === 'pure' ? '' : text;
  }

  function displayValue(fact) {
    if (fact.nil) return state.texts.nil;
    var value = fact.value === undefined ? '' : String(fact.value);
    if (fact.kind !== 'nonNumeric' && !fact.valueNote) return groupDigits(value);
    return value;
  }

  function listValue(fact) {
    var value = displayValue(fact);
    if (fact.kind === 'nonNumeric') {
      value = value.replace(/\s+/g, ' ');
      return value.length > PREVIEW ? value.slice(0, PREVIEW - 1) + '\u2026' : value;
    }
    var unit = fact.nil ? '' : shortUnit(fact.unit);
    return unit ? value + ' ' + unit : value;
  }

  function formatPeriod(period) {
    if (!period) return '';
    if (period.instant) return period.instant;
    if (period.forever) return state.texts.forever;
    return (period.start || '') + ' \u2013 ' + (period.end || '');
  }

  function formatEntity(entity) {
    if (!entity) return '';
    return entity.identifier + (entity.scheme ? ' (' + entity.scheme + ')' : '');
  }

  function formatDimension(d) {
    var dimension = conceptLabel(d.dimensionKey, d.dimension);
    var member = d.member ? conceptLabel(d.memberKey, d.member) : (d.typed || '');
    return dimension + ': ' + member;
  }

  function haystack(fact) {
    var entry = concept(fact);
    var labels = entry.labels || {};
    var dimensions = (fact.dimensions || []).map(formatDimension).join(' ');
    return [fact.concept, labels.nl, labels.en, fact.value, fact.shown, displayValue(fact), dimensions]
      .join('\u0001').toLowerCase();
  }

  // -- the report's own elements

  function factElements(id) {
    return document.querySelectorAll('[' + FACT + '="' + id.replace(/["\\]/g, '\\$&') + '"]');
  }

  function mark(id, attribute, on) {
    if (!id) return;
    Array.prototype.forEach.call(factElements(id), function (element) {
      if (on) element.setAttribute(attribute, ''); else element.removeAttribute(attribute);
    });
  }

  function factOf(target) {
    var element = target && target.closest ? target.closest('[' + FACT + ']') : null;
    return element ? element.getAttribute(FACT) : null;
  }

  function onOver(event) {
    var id = factOf(event.target);
    if (id === state.hovered) return;
    mark(state.hovered, HOVER, false);
    state.hovered = id;
    mark(id, HOVER, true);
  }

  function onClick(event) {
    if (state.ui.host && state.ui.host.contains(event.target)) return;
    var id = factOf(event.target);
    if (!id) return;
    event.preventDefault();
    event.stopPropagation();
    select(id);
  }

  // -- room for the column and facts kept out from under it

  // The column's width for the window's: about a third, between 280 and 400 pixels, never more than
  // three fifths of a narrow window.
  function columnWidth() {
    var width = Math.min(400, Math.max(280, window.innerWidth * 0.3));
    return Math.round(Math.min(width, window.innerWidth * 0.6));
  }

  // The document takes the width the column leaves: its root element is as wide as its content needs
  // (at least the space left) and has the column's width as padding, so content that can wrap reflows
  // into the space left and content that cannot can be scrolled out from under the column.
  // Content laid out beyond the window without widening the root (absolutely positioned boxes) is kept
  // clear of the column by an empty spacer of the viewer's own: the document's width before the column
  // came (when that was wider than the window) and the column's width can be scrolled. The spacer adds
  // scrolling room only; the document's layout stays as the reflow left it.
  function reserve() {
    var width = state.open ? columnWidth() : RAIL;
    state.width = width;
    state.ui.panel.style.width = width + 'px';
    var style = document.documentElement.style;
    style.setProperty('box-sizing', 'content-box', 'important');
    style.setProperty('padding-right', width + 'px', 'important');
    style.setProperty('width', '-webkit-fit-content', 'important');
    style.setProperty('width', 'fit-content', 'important');
    style.setProperty('min-width', 'calc(100% - ' + width + 'px)', 'important');
    extendTo(state.extent ? state.extent + width : 0);
  }

  // Places the spacer so that the document can be scrolled to `right` (document pixels); 0 removes it.
  function extendTo(right) {
    var spacer = state.ui.spacer;
    spacer.hidden = !right;
    if (!right) return;
    spacer.style.left = '0px';
    var origin = spacer.getBoundingClientRect().left + window.scrollX;
    spacer.style.left = Math.ceil(right - origin - 1) + 'px';
  }

  // The part of the window the column leaves free. The viewport's size is that of the scrolling element
  // (the body of a document in quirks mode, where the root element reports its own size).
  function freeArea() {
    var viewport = document.scrollingElement || document.documentElement;
    return { right: viewport.clientWidth - state.width, bottom: viewport.clientHeight };
  }

  function boxOf(element) {
    var rects = element.getClientRects();
    for (var i = 0; i < rects.length; i++) {
      if (rects[i].width > 0 || rects[i].height > 0) return rects[i];
    }
    return null;
  }

  function shownElement(id) {
    var elements = factElements(id);
    for (var i = 0; i < elements.length; i++) {
      if (boxOf(elements[i])) return elements[i];
    }
    return null;
  }

  // Scrolls the element into the part of the window the column leaves free, when it is not there.
  function reveal(element) {
    var box = boxOf(element);
    if (!box) return;
    var area = freeArea();
    if (box.top < 0 || box.bottom > area.bottom) {
      element.scrollIntoView({ block: box.height > area.bottom - 2 * MARGIN ? 'start' : 'center', inline: 'nearest' });
      box = boxOf(element);
    }
    var shift = 0;
    var room = area.right - 2 * MARGIN;
    if (box.width <= room) {
      if (box.right > area.right - MARGIN) shift = box.right - (area.right - MARGIN);
      if (box.left - shift < MARGIN) shift = box.left - MARGIN;
    } else {
      // Wider than the free part: its start in view, or its middle when even that would be hidden.
      shift = box.left - MARGIN;
      if (box.width / 2 > room) shift = box.left + box.width / 2 - area.right / 2;
    }
    if (Math.abs(shift) < 1) return;
    var scroller = document.scrollingElement || document.documentElement;
    var scrollable = scroller.scrollWidth - scroller.clientWidth - window.scrollX;
    if (shift > scrollable) {
      // Content placed outside the flow of the document (absolutely positioned) does not widen the root:
      // give the document room to scroll the fact clear of the column.
      state.extent = Math.max(state.extent, window.scrollX + scroller.clientWidth + shift - state.width);
      extendTo(state.extent + state.width);
    }
    window.scrollBy(shift, 0);
  }

  // -- the column

  function buildInterface() {
    var host = make('brindle-viewer', { id: 'brindle-viewer' });
    host.style.setProperty('all', 'initial', 'important');
    var root = host.attachShadow({ mode: 'open' });
    state.root = root;
    root.appendChild(make('link', { rel: 'stylesheet', href: 'brindle-panel.css' }));
    var t = state.texts;
    var search = make('input', { id: 'search', type: 'search', placeholder: t.search, 'aria-label': t.search,
      autocomplete: 'off', spellcheck: 'false' });
    var toggle = make('button', { id: 'toggle', type: 'button' }, [t.facts]);
    var close = make('button', { id: 'close', type: 'button', title: t.close, 'aria-label': t.close }, ['\u203a']);
    var expand = make('button', { id: 'expand', type: 'button', title: t.open, 'aria-label': t.open, hidden: '' },
      ['\u2039']);
    var details = make('section', { id: 'details', hidden: '' });
    var count = make('p', { id: 'count' });
    var list = make('ol', { id: 'list' });
    var more = make('button', { id: 'more', type: 'button', hidden: '' });
    var listSection = make('section', { id: 'list-section' },
      [make('h2', { id: 'list-title' }, [t.list]), count, list, more]);
    var bar = make('div', { id: 'bar' }, [search, toggle, close]);
    var body = make('div', { id: 'body' }, [details, listSection]);
    var panel = make('aside', { id: 'panel', lang: state.language, 'aria-label': t.facts }, [bar, body, expand]);
    var spacer = make('div', { id: 'spacer', 'aria-hidden': 'true', hidden: '' });
    root.appendChild(panel);
    root.appendChild(spacer);
    document.documentElement.appendChild(host);
    state.ui = { host: host, search: search, toggle: toggle, close: close, expand: expand, details: details,
      count: count, list: list, more: more, listSection: listSection, bar: bar, body: body, panel: panel,
      spacer: spacer };

    toggle.addEventListener('click', function () { showList(); body.scrollTop = listSection.offsetTop; });
    close.addEventListener('click', function () { setOpen(false); });
    expand.addEventListener('click', function () { setOpen(true); });
    more.addEventListener('click', function () { appendRows(); });
    search.addEventListener('input', function () {
      clearTimeout(state.searchTimer);
      state.searchTimer = setTimeout(function () { showList(); }, 120);
    });
    search.addEventListener('keydown', function (event) {
      if (event.key === 'Enter') {
        clearTimeout(state.searchTimer);
        showList();
        if (state.matches.length) select(state.matches[0].id);
      }
    });
    list.addEventListener('click', onListClick);
    list.addEventListener('keydown', function (event) { if (event.key === 'Enter') onListClick(event); });
  }

  function setOpen(open) {
    state.open = open;
    var ui = state.ui;
    ui.panel.classList.toggle('folded', !open);
    ui.bar.hidden = !open;
    ui.body.hidden = !open;
    ui.expand.hidden = open;
    reserve();
    if (!open) {
      mark(state.selected, SELECTED, false);
      state.selected = null;
      ui.details.hidden = true;
    }
  }

  function row(label, value, field, attributes) {
    if (value === undefined || value === null || value === '') return [];
    var cell = make('dd', Object.assign({ 'data-field': field }, attributes || {}), [String(value)]);
    return [make('dt', null, [label]), cell];
  }

  function note(text, field) {
    return make('p', { 'class': 'note', 'data-field': field }, [text]);
  }

  function showDetails(fact) {
    var t = state.texts;
    var details = state.ui.details;
    while (details.firstChild) details.removeChild(details.firstChild);
    var label = labelOf(fact.key);
    var items = [];
    if (label) {
      items = items.concat(row(t.concept, label, 'concept'));
      items = items.concat(row(t.name, fact.concept, 'name'));
    }
    var text = fact.kind === 'nonNumeric';
    items = items.concat(row(t.value, displayValue(fact), 'value', text ? { 'class': 'text' } : null));
    if (fact.shown !== displayValue(fact)) items = items.concat(row(t.shown, fact.shown, 'shown'));
    items = items.concat(row(t.period, formatPeriod(fact.period), 'period'));
    items = items.concat(row(t.entity, formatEntity(fact.entity), 'entity'));
    items = items.concat(row(t.unit, fact.unit, 'unit'));
    items = items.concat(row(t.decimals, fact.decimals, 'decimals'));
    items = items.concat(row(t.scale, fact.scale, 'scale'));
    if (fact.dimensions && fact.dimensions.length) {
      items.push(make('dt', null, [t.dimensions]));
      items.push(make('dd', { 'data-field': 'dimensions' }, [make('ul', null, fact.dimensions.map(function (d) {
        return make('li', null, [formatDimension(d)]);
      }))]));
    }
    items = items.concat(row(t.format, fact.format, 'format'));
    var documents = state.data.documents || [];
    if (documents.length > 1 && documents[fact.doc]) {
      items = items.concat(row(t.document, documents[fact.doc].title || documents[fact.doc].file, 'document'));
    }
    details.appendChild(make('h2', { id: 'details-title' }, [label || fact.concept]));
    if (fact.hidden) details.appendChild(note(t.hidden, 'hidden'));
    var reason = concept(fact).noLabel;
    if (!label && reason) {
      details.appendChild(note(t.noLabel[reason] || t.noLabel.undeclared, 'no-label'));
      var missing = state.data.taxonomyMissing || [];
      if (reason === 'unavailable' && missing.length) {
        details.appendChild(note(t.notFound(missing[0], missing.length - 1), 'not-found'));
      }
    }
    if (fact.valueNote && t.valueNote[fact.valueNote]) {
      details.appendChild(note(t.valueNote[fact.valueNote](fact.format || ''), 'value-note'));
    }
    if (fact.textCut) details.appendChild(note(t.cut, 'cut'));
    details.appendChild(make('dl', null, items));
    details.hidden = false;
  }

  function select(id) {
    var fact = state.byId[id];
    if (!fact) return;
    var documents = state.data.documents || [];
    if (fact.doc !== state.documentIndex && documents[fact.doc]) {
      location.href = encodeURIComponent(documents[fact.doc].file) + HASH + encodeURIComponent(id);
      return;
    }
    if (!state.open) setOpen(true);
    mark(state.selected, SELECTED, false);
    state.selected = id;
    mark(id, SELECTED, true);
    showDetails(fact);
    state.ui.body.scrollTop = 0;
    var element = shownElement(id);
    if (element) reveal(element);
  }

  function listRow(fact) {
    var children = [
      make('span', { 'class': 'label' }, [conceptLabel(fact.key, fact.concept)]),
      make('span', { 'class': 'value' }, [listValue(fact)]),
      make('span', { 'class': 'period' }, [formatPeriod(fact.period)])
    ];
    if (fact.dimensions && fact.dimensions.length) {
      children.push(make('span', { 'class': 'dimensions' }, [fact.dimensions.map(formatDimension).join('; ')]));
    }
    return make('li', { 'data-id': fact.id, tabindex: '0', 'data-kind': fact.kind === 'nonNumeric' ? 't' : 'n' },
      children);
  }

  function appendRows() {
    var fragment = document.createDocumentFragment();
    var end = Math.min(state.matches.length, state.shownRows + PAGE);
    for (var i = state.shownRows; i < end; i++) fragment.appendChild(listRow(state.matches[i]));
    state.ui.list.appendChild(fragment);
    state.shownRows = end;
    var left = state.matches.length - end;
    state.ui.more.hidden = left <= 0;
    if (left > 0) state.ui.more.textContent = state.texts.more(left);
  }

  function showList() {
    var t = state.texts;
    var needle = state.ui.search.value.trim().toLowerCase();
    var list = state.ui.list;
    while (list.firstChild) list.removeChild(list.firstChild);
    state.matches = state.data.facts.filter(function (fact) {
      return !needle || state.haystacks[fact.id].indexOf(needle) !== -1;
    });
    state.shownRows = 0;
    appendRows();
    var total = state.data.facts.length;
    state.ui.count.textContent = state.matches.length ? t.count(state.matches.length, total) : t.none;
    state.ui.listSection.hidden = false;
    if (!state.open) setOpen(true);
  }

  function onListClick(event) {
    var item = event.target.closest ? event.target.closest('li[data-id]') : null;
    if (item) select(item.getAttribute('data-id'));
  }

  function applyBranding(config) {
    var skin = config && config.skin;
    var address = skin && typeof skin.stylesheetUrl === 'string' ? skin.stylesheetUrl : null;
    if (!address || !sameViewer(address)) return;
    head().appendChild(make('link', { rel: 'stylesheet', href: address, 'data-brindle-branding': '' }));
    state.root.appendChild(make('link', { rel: 'stylesheet', href: address, 'data-brindle-branding': '' }));
  }

  function currentDocument(documents) {
    var file = decodeURIComponent(location.pathname.split('/').pop() || '');
    for (var i = 0; i < documents.length; i++) {
      if (documents[i].file === file) return i;
    }
    return 0;
  }

  function start(data) {
    state.data = data;
    state.language = pageLanguage();
    state.texts = TEXTS[state.language];
    data.facts.forEach(function (fact) { state.byId[fact.id] = fact; });
    data.facts.forEach(function (fact) { state.haystacks[fact.id] = haystack(fact); });
    state.documentIndex = currentDocument(data.documents || []);
    var viewport = document.scrollingElement || document.documentElement;
    if (viewport.scrollWidth > viewport.clientWidth + 1) state.extent = viewport.scrollWidth;
    buildInterface();
    state.ui.toggle.textContent = state.texts.facts + ' (' + data.facts.length + ')';
    reserve();
    showList();
    window.addEventListener('resize', function () {
      reserve();
      if (state.selected) {
        var element = shownElement(state.selected);
        if (element) reveal(element);
      }
    });
    document.addEventListener('mouseover', onOver, true);
    document.addEventListener('click', onClick, true);
    document.addEventListener('keydown', function (event) {
      if (event.key === 'Escape' && state.open) setOpen(false);
    });
    document.documentElement.setAttribute('data-brindle-ready', '');
    if (location.hash.indexOf(HASH) === 0) select(decodeURIComponent(location.hash.slice(HASH.length)));
  }

  function boot() {
    addViewport();
    var config = fetchJson('brindle.config.json').catch(function () { return null; });
    fetchJson('brindle-data.json').then(function (data) {
      start(data);
      return config.then(applyBranding);
    }).catch(function (error) {
      document.documentElement.setAttribute('data-brindle-error', String(error && error.message || error));
    });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
  else boot();
})();
