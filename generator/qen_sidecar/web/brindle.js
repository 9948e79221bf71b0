// qen's report viewer. The generator marks every tagged fact of the report with a data-brindle-fact
// attribute and writes the facts as data beside the document (brindle-data.json). This script highlights
// a fact under the pointer, shows a fact's details in a panel when it is clicked, and offers a search box
// and a list of all facts. Its own elements live in a shadow root, so the report's style sheets and the
// viewer's never touch each other. It loads only files of its own viewer: the data, brindle.config.json
// and the branding style sheet that names.
(function () {
  'use strict';

  var XHTML = 'http://www.w3.org/1999/xhtml';
  var VIEWPORT_TAG = '<meta name="viewport" content="width=device-width, initial-scale=1">';
  var FACT = 'data-brindle-fact';
  var HOVER = 'data-brindle-hover';
  var SELECTED = 'data-brindle-selected';
  var HASH = '#brindle-fact=';

  var TEXTS = {
    nl: {
      search: 'Zoek in feiten', facts: 'Feiten', close: 'Sluiten', concept: 'Begrip', name: 'Naam',
      value: 'Waarde', shown: 'Weergegeven', period: 'Periode', entity: 'Entiteit', unit: 'Eenheid',
      decimals: 'Decimalen', scale: 'Schaal', dimensions: 'Dimensies', format: 'Opmaak', document: 'Document',
      hidden: 'Verborgen feit: niet zichtbaar in het verslag', nil: 'leeg (nil)', forever: 'altijd',
      none: 'Geen feiten gevonden', count: function (n) { return n === 1 ? '1 feit' : n + ' feiten'; },
      list: 'Alle feiten'
    },
    en: {
      search: 'Search facts', facts: 'Facts', close: 'Close', concept: 'Concept', name: 'Name',
      value: 'Value', shown: 'As shown', period: 'Period', entity: 'Entity', unit: 'Unit',
      decimals: 'Decimals', scale: 'Scale', dimensions: 'Dimensions', format: 'Format', document: 'Document',
      hidden: 'Hidden fact: not shown in the report', nil: 'empty (nil)', forever: 'forever',
      none: 'No facts found', count: function (n) { return n === 1 ? '1 fact' : n + ' facts'; },
      list: 'All facts'
    }
  };

  var state = {
    data: null, byId: {}, language: 'en', texts: TEXTS.en, documentIndex: 0,
    hovered: null, selected: null, root: null, ui: {}, listBuilt: false, searchTimer: 0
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

  // -- labels and formatting

  function conceptLabel(key, fallback) {
    var concept = state.data && key ? state.data.concepts[key] : null;
    if (!concept) return fallback || key || '';
    var labels = concept.labels || {};
    var order = state.language === 'nl' ? ['nl', 'en'] : ['en', 'nl'];
    for (var i = 0; i < order.length; i++) {
      if (labels[order[i]]) return labels[order[i]];
    }
    return concept.name || fallback || key;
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
    var id = factOf(event.target);
    if (!id) return;
    event.preventDefault();
    event.stopPropagation();
    select(id, false);
  }

  // -- the viewer's own elements

  function buildInterface() {
    var host = make('brindle-viewer', { id: 'brindle-viewer' });
    host.style.setProperty('all', 'initial', 'important');
    var root = host.attachShadow({ mode: 'open' });
    state.root = root;
    root.appendChild(make('link', { rel: 'stylesheet', href: 'brindle-panel.css' }));
    var t = state.texts;
    var search = make('input', { id: 'search', type: 'search', placeholder: t.search, 'aria-label': t.search,
      autocomplete: 'off', spellcheck: 'false' });
    var toggle = make('button', { id: 'toggle', type: 'button', 'aria-expanded': 'false' }, [t.facts]);
    var count = make('span', { id: 'count' });
    var close = make('button', { id: 'close', type: 'button', title: t.close, 'aria-label': t.close }, ['\u00d7']);
    var details = make('section', { id: 'details', hidden: '' });
    var listTitle = make('h2', { id: 'list-title' }, [t.list]);
    var list = make('ol', { id: 'list' });
    var listSection = make('section', { id: 'list-section', hidden: '' }, [listTitle, count, list]);
    var panel = make('aside', { id: 'panel', hidden: '', lang: state.language }, [close, details, listSection]);
    var bar = make('div', { id: 'bar', lang: state.language }, [search, toggle]);
    root.appendChild(bar);
    root.appendChild(panel);
    (document.body || document.documentElement).appendChild(host);
    state.ui = { host: host, search: search, toggle: toggle, count: count, close: close, details: details,
      list: list, listSection: listSection, panel: panel };

    toggle.addEventListener('click', function () {
      if (!panel.hidden && !listSection.hidden) closePanel(); else showList();
    });
    close.addEventListener('click', closePanel);
    search.addEventListener('input', function () {
      clearTimeout(state.searchTimer);
      state.searchTimer = setTimeout(function () { showList(); }, 120);
    });
    search.addEventListener('keydown', function (event) {
      if (event.key === 'Enter') {
        var first = list.querySelector('li[data-id]');
        if (first) select(first.getAttribute('data-id'), true);
      }
    });
  }

  function openPanel() {
    state.ui.panel.hidden = false;
    state.ui.toggle.setAttribute('aria-expanded', 'true');
  }

  function closePanel() {
    state.ui.panel.hidden = true;
    state.ui.toggle.setAttribute('aria-expanded', 'false');
    mark(state.selected, SELECTED, false);
    state.selected = null;
  }

  function row(label, value, field) {
    if (value === undefined || value === null || value === '') return [];
    return [make('dt', null, [label]), make('dd', { 'data-field': field }, [String(value)])];
  }

  function showDetails(fact) {
    var t = state.texts;
    var details = state.ui.details;
    while (details.firstChild) details.removeChild(details.firstChild);
    var items = [];
    items = items.concat(row(t.concept, conceptLabel(fact.key, fact.concept), 'concept'));
    items = items.concat(row(t.name, fact.concept, 'name'));
    items = items.concat(row(t.value, fact.nil ? t.nil : fact.value, 'value'));
    items = items.concat(row(t.shown, fact.shown, 'shown'));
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
    var title = make('h2', { id: 'details-title' }, [conceptLabel(fact.key, fact.concept)]);
    details.appendChild(title);
    if (fact.hidden) details.appendChild(make('p', { 'class': 'note', 'data-field': 'hidden' }, [t.hidden]));
    details.appendChild(make('dl', null, items));
    details.hidden = false;
  }

  function select(id, scroll) {
    var fact = state.byId[id];
    if (!fact) return;
    var documents = state.data.documents || [];
    if (fact.doc !== state.documentIndex && documents[fact.doc]) {
      location.href = encodeURIComponent(documents[fact.doc].file) + HASH + encodeURIComponent(id);
      return;
    }
    mark(state.selected, SELECTED, false);
    state.selected = id;
    mark(id, SELECTED, true);
    showDetails(fact);
    openPanel();
    if (scroll) {
      var first = factElements(id)[0];
      if (first && first.scrollIntoView) first.scrollIntoView({ block: 'center', behavior: 'smooth' });
    }
  }

  function matches(fact, needle) {
    if (!needle) return true;
    var concept = state.data.concepts[fact.key] || {};
    var labels = concept.labels || {};
    var haystack = [fact.concept, labels.nl, labels.en, fact.value, fact.shown].join('\u0001').toLowerCase();
    return haystack.indexOf(needle) !== -1;
  }

  function showList() {
    var t = state.texts;
    var needle = state.ui.search.value.trim().toLowerCase();
    var list = state.ui.list;
    while (list.firstChild) list.removeChild(list.firstChild);
    var shown = 0;
    var fragment = document.createDocumentFragment();
    state.data.facts.forEach(function (fact) {
      if (!matches(fact, needle)) return;
      shown++;
      var item = make('li', { 'data-id': fact.id, tabindex: '0' }, [
        make('span', { 'class': 'label' }, [conceptLabel(fact.key, fact.concept)]),
        make('span', { 'class': 'value' }, [fact.nil ? t.nil : (fact.shown || fact.value || '')]),
        make('span', { 'class': 'period' }, [formatPeriod(fact.period)])
      ]);
      fragment.appendChild(item);
    });
    list.appendChild(fragment);
    state.ui.count.textContent = shown ? t.count(shown) : t.none;
    state.ui.listSection.hidden = false;
    openPanel();
  }

  function onListClick(event) {
    var item = event.target.closest ? event.target.closest('li[data-id]') : null;
    if (item) select(item.getAttribute('data-id'), true);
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
    data.facts.forEach(function (fact) { state.byId[fact.id] = fact; });
    state.language = pageLanguage();
    state.texts = TEXTS[state.language];
    state.documentIndex = currentDocument(data.documents || []);
    buildInterface();
    state.ui.toggle.textContent = state.texts.facts + ' (' + data.facts.length + ')';
    state.ui.list.addEventListener('click', onListClick);
    state.ui.list.addEventListener('keydown', function (event) { if (event.key === 'Enter') onListClick(event); });
    document.addEventListener('mouseover', onOver, true);
    document.addEventListener('click', onClick, true);
    document.addEventListener('keydown', function (event) {
      if (event.key === 'Escape' && !state.ui.panel.hidden) closePanel();
    });
    document.documentElement.setAttribute('data-brindle-ready', '');
    if (location.hash.indexOf(HASH) === 0) select(decodeURIComponent(location.hash.slice(HASH.length)), true);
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
