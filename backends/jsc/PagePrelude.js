// The page environment of the jsc web view: the small part of a browser that hybrid pages
// and their bridge library touch. Evaluated once per document, before the page's scripts; it
// receives the native functions of its frame and answers the hooks the host calls.
(function (native, config) {
  'use strict';
  const global = globalThis;
  const kListeners = Symbol('listeners');
  const kStop = Symbol('stop');
  const kStopNow = Symbol('stopNow');
  const kAttributes = Symbol('attributes');
  const kText = Symbol('text');
  const kHtml = Symbol('html');
  const kLoad = Symbol('load');
  const kLevel = { log: 0, info: 1, warn: 2, error: 3, debug: 4, alert: 5 };

  function define(target, name, value) {
    Object.defineProperty(target, name, { value, writable: true, configurable: true });
  }

  function accessor(target, name, get, set) {
    Object.defineProperty(target, name, { get, set, enumerable: true, configurable: true });
  }

  // ---- console and error reporting ----

  // A lone surrogate has no UTF-8 form, and the host would get the text only up to it.
  function hostLog(level, text) {
    native.log(level, String(text).toWellFormed());
  }

  function describe(value) {
    try {
      if (typeof value === 'string') return value;
      if (value === undefined) return 'undefined';
      if (value instanceof Error) return String(value);
      if (typeof value === 'function') return 'function ' + (value.name || '(anonymous)');
      if (typeof value === 'object' && value !== null) {
        const json = JSON.stringify(value);
        if (json !== undefined) return json;
      }
      return String(value);
    } catch (e) {
      return Object.prototype.toString.call(value);
    }
  }

  function print(level, args) {
    hostLog(level, Array.prototype.map.call(args, describe).join(' '));
  }

  let reporting = false;
  function reportError(error) {
    let text = describe(error);
    if (error && typeof error === 'object' && error.sourceURL) {
      text += ' at ' + error.sourceURL + ':' + error.line;
    }
    hostLog(kLevel.error, text);
    if (reporting) return;
    reporting = true;
    try {
      const event = new Event('error');
      event.message = error && error.message !== undefined ? String(error.message) : text;
      event.error = error;
      dispatch(global, event);
    } finally {
      reporting = false;
    }
  }

  function guarded(fn, self, args) {
    try {
      return fn.apply(self, args);
    } catch (e) {
      reportError(e);
    }
  }

  const counters = new Map();
  const timings = new Map();
  global.console = {
    log() { print(kLevel.log, arguments); },
    info() { print(kLevel.info, arguments); },
    warn() { print(kLevel.warn, arguments); },
    error() { print(kLevel.error, arguments); },
    debug() { print(kLevel.debug, arguments); },
    trace() { print(kLevel.debug, arguments); },
    dir(value) { print(kLevel.log, [value]); },
    table(value) { print(kLevel.log, [value]); },
    group() { if (arguments.length) print(kLevel.log, arguments); },
    groupCollapsed() { if (arguments.length) print(kLevel.log, arguments); },
    groupEnd() {},
    assert(condition, ...rest) {
      if (!condition) print(kLevel.error, ['Assertion failed:', ...rest]);
    },
    count(label = 'default') {
      const n = (counters.get(label) || 0) + 1;
      counters.set(label, n);
      print(kLevel.log, [label + ': ' + n]);
    },
    time(label = 'default') { timings.set(label, Date.now()); },
    timeEnd(label = 'default') {
      if (!timings.has(label)) return;
      print(kLevel.log, [label + ': ' + (Date.now() - timings.get(label)) + 'ms']);
      timings.delete(label);
    },
  };

  // ---- events ----

  class Event {
    constructor(type, init) {
      this.type = String(type);
      this.bubbles = !!(init && init.bubbles);
      this.cancelable = !!(init && init.cancelable);
      this.defaultPrevented = false;
      this.target = null;
      this.currentTarget = null;
      this.eventPhase = 0;
      this.isTrusted = false;
      this.timeStamp = Date.now();
    }
    initEvent(type, bubbles, cancelable) {
      this.type = String(type);
      this.bubbles = !!bubbles;
      this.cancelable = !!cancelable;
    }
    preventDefault() {
      if (this.cancelable) this.defaultPrevented = true;
    }
    stopPropagation() { this[kStop] = true; }
    stopImmediatePropagation() { this[kStop] = this[kStopNow] = true; }
    get returnValue() { return !this.defaultPrevented; }
  }
  Event.NONE = 0;
  Event.CAPTURING_PHASE = 1;
  Event.AT_TARGET = 2;
  Event.BUBBLING_PHASE = 3;

  class CustomEvent extends Event {
    constructor(type, init) {
      super(type, init);
      this.detail = init && init.detail !== undefined ? init.detail : null;
    }
    initCustomEvent(type, bubbles, cancelable, detail) {
      this.initEvent(type, bubbles, cancelable);
      this.detail = detail === undefined ? null : detail;
    }
  }

  class HashChangeEvent extends Event {
    constructor(type, init) {
      super(type, init);
      this.oldURL = (init && init.oldURL) || '';
      this.newURL = (init && init.newURL) || '';
    }
  }

  function captureOf(options) {
    return typeof options === 'boolean' ? options : !!(options && options.capture);
  }

  const eventTargetMethods = {
    addEventListener(type, listener, options) {
      if (!listener) return;
      const capture = captureOf(options);
      const once = !!(options && typeof options === 'object' && options.once);
      if (!this[kListeners]) define(this, kListeners, new Map());
      let list = this[kListeners].get(String(type));
      if (!list) this[kListeners].set(String(type), (list = []));
      if (list.some((e) => e.listener === listener && e.capture === capture)) return;
      list.push({ listener, capture, once, removed: false });
    },
    removeEventListener(type, listener, options) {
      const list = this[kListeners] && this[kListeners].get(String(type));
      if (!list) return;
      const capture = captureOf(options);
      const index = list.findIndex((e) => e.listener === listener && e.capture === capture);
      if (index < 0) return;
      list[index].removed = true;
      list.splice(index, 1);
    },
    dispatchEvent(event) {
      if (!(event instanceof Event)) throw new TypeError('dispatchEvent needs an Event');
      return dispatch(this, event);
    },
  };

  class EventTarget {}
  Object.assign(EventTarget.prototype, eventTargetMethods);

  function parentOf(node) {
    if (node === global) return null;
    if (node === document) return global;
    return node.parentNode || null;
  }

  function invoke(node, event, phase) {
    event.currentTarget = node;
    event.eventPhase = phase;
    const list = node[kListeners] && node[kListeners].get(event.type);
    if (list) {
      for (const entry of list.slice()) {
        if (entry.removed) continue;
        if ((phase === 1 && !entry.capture) || (phase === 3 && entry.capture)) continue;
        if (entry.once) node.removeEventListener(event.type, entry.listener, entry.capture);
        const listener = entry.listener;
        if (typeof listener === 'function') guarded(listener, node, [event]);
        else if (listener && typeof listener.handleEvent === 'function')
          guarded(listener.handleEvent, listener, [event]);
        if (event[kStopNow]) return;
      }
    }
    const handler = phase !== 1 && node['on' + event.type];
    if (typeof handler === 'function') {
      if (guarded(handler, node, [event]) === false) event.preventDefault();
    }
  }

  function dispatch(target, event) {
    const path = [];
    for (let node = parentOf(target); node; node = parentOf(node)) path.push(node);
    event.target = target;
    event[kStop] = event[kStopNow] = false;
    for (let i = path.length - 1; i >= 0 && !event[kStop]; --i) invoke(path[i], event, 1);
    if (!event[kStop]) invoke(target, event, 2);
    if (event.bubbles) {
      for (let i = 0; i < path.length && !event[kStop]; ++i) invoke(path[i], event, 3);
    }
    event.currentTarget = null;
    event.eventPhase = 0;
    return !event.defaultPrevented;
  }

  // ---- nodes and elements ----

  function escapeText(text) {
    return String(text).replace(/[&<>]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;' })[c]);
  }

  function textOfHtml(html) {
    return String(html)
      .replace(/<[^>]*>/g, '')
      .replace(/&lt;/g, '<')
      .replace(/&gt;/g, '>')
      .replace(/&quot;/g, '"')
      .replace(/&#39;/g, "'")
      .replace(/&amp;/g, '&');
  }

  class Node extends EventTarget {
    constructor() {
      super();
      this.parentNode = null;
      this.childNodes = [];
    }
    get firstChild() { return this.childNodes[0] || null; }
    get lastChild() { return this.childNodes[this.childNodes.length - 1] || null; }
    get parentElement() { return this.parentNode instanceof Element ? this.parentNode : null; }
    get isConnected() {
      let node = this;
      while (node.parentNode) node = node.parentNode;
      return node === document;
    }
    hasChildNodes() { return this.childNodes.length > 0; }
    appendChild(child) { return this.insertBefore(child, null); }
    insertBefore(child, reference) {
      if (!(child instanceof Node)) throw new TypeError('appendChild needs a node');
      if (child.parentNode) child.parentNode.removeChild(child);
      const index = reference ? this.childNodes.indexOf(reference) : -1;
      if (index < 0) this.childNodes.push(child);
      else this.childNodes.splice(index, 0, child);
      child.parentNode = this;
      if (child.isConnected) forEachInTree(child, (node) => node.connected && node.connected());
      return child;
    }
    removeChild(child) {
      const index = this.childNodes.indexOf(child);
      if (index < 0) throw new Error('NotFoundError: the node is not a child of this node');
      const wasConnected = child.isConnected;
      this.childNodes.splice(index, 1);
      child.parentNode = null;
      if (wasConnected) forEachInTree(child, (node) => node.disconnected && node.disconnected());
      return child;
    }
    replaceChild(child, old) {
      this.insertBefore(child, old);
      return this.removeChild(old);
    }
    remove() {
      if (this.parentNode) this.parentNode.removeChild(this);
    }
    get textContent() {
      return (this[kText] || '') + this.childNodes.map((n) => n.textContent).join('');
    }
    set textContent(text) {
      this.replaceChildren();
      this[kText] = text === null || text === undefined ? '' : String(text);
      this[kHtml] = null;
    }
    replaceChildren(...nodes) {
      for (const child of this.childNodes.slice()) this.removeChild(child);
      for (const node of nodes) this.appendChild(node);
    }
  }

  function forEachInTree(node, visit) {
    visit(node);
    for (const child of node.childNodes.slice()) forEachInTree(child, visit);
  }

  class Text extends Node {
    constructor(text) {
      super();
      this[kText] = String(text);
      this.nodeType = 3;
      this.nodeName = '#text';
    }
    get data() { return this[kText]; }
    set data(text) { this[kText] = String(text); }
  }

  class Element extends Node {
    constructor(tagName) {
      super();
      this.tagName = String(tagName).toUpperCase();
      this.nodeName = this.tagName;
      this.nodeType = 1;
      this.style = {};
      define(this, kAttributes, new Map());
      const element = this;
      this.classList = {
        add(...names) { element.className = [...new Set([...list(), ...names])].join(' '); },
        remove(...names) { element.className = list().filter((n) => !names.includes(n)).join(' '); },
        contains(name) { return list().includes(name); },
        toggle(name) {
          const had = this.contains(name);
          if (had) this.remove(name);
          else this.add(name);
          return !had;
        },
      };
      function list() { return element.className.split(/\s+/).filter(Boolean); }
    }
    get id() { return this.getAttribute('id') || ''; }
    set id(value) { this.setAttribute('id', value); }
    get className() { return this.getAttribute('class') || ''; }
    set className(value) { this.setAttribute('class', value); }
    get children() { return this.childNodes.filter((n) => n instanceof Element); }
    setAttribute(name, value) {
      name = String(name).toLowerCase();
      this[kAttributes].set(name, String(value));
      this.attributeChanged(name);
    }
    getAttribute(name) {
      const value = this[kAttributes].get(String(name).toLowerCase());
      return value === undefined ? null : value;
    }
    hasAttribute(name) { return this[kAttributes].has(String(name).toLowerCase()); }
    removeAttribute(name) {
      this[kAttributes].delete(String(name).toLowerCase());
    }
    attributeChanged() {}
    get innerHTML() {
      if (this[kHtml] !== null && this[kHtml] !== undefined) return this[kHtml];
      return escapeText(this[kText] || '') + this.childNodes.map(outerHtml).join('');
    }
    set innerHTML(html) {
      this.textContent = textOfHtml(html);
      this[kHtml] = String(html);
    }
    get outerHTML() { return outerHtml(this); }
    get innerText() { return this.textContent; }
    set innerText(text) { this.textContent = text; }
    getElementsByTagName(tag) { return elementsBelow(this, byTag(tag)); }
    getElementsByClassName(name) { return elementsBelow(this, (e) => e.classList.contains(name)); }
    querySelector(selector) { return elementsBelow(this, bySelector(selector))[0] || null; }
    querySelectorAll(selector) { return elementsBelow(this, bySelector(selector)); }
    getBoundingClientRect() { return { x: 0, y: 0, top: 0, left: 0, width: 0, height: 0, right: 0, bottom: 0 }; }
    focus() {}
    blur() {}
    click() { dispatch(this, new Event('click', { bubbles: true, cancelable: true })); }
  }

  function outerHtml(node) {
    if (!(node instanceof Element)) return escapeText(node.textContent);
    const tag = node.tagName.toLowerCase();
    let attributes = '';
    for (const [name, value] of node[kAttributes]) attributes += ` ${name}="${value.replace(/"/g, '&quot;')}"`;
    return `<${tag}${attributes}>${node.innerHTML}</${tag}>`;
  }

  function byTag(tag) {
    const wanted = String(tag).toUpperCase();
    return (e) => wanted === '*' || e.tagName === wanted;
  }

  // Only the simple selectors pages use to find one element: "#id", ".class" and "tag".
  function bySelector(selector) {
    selector = String(selector).trim();
    if (selector.startsWith('#')) return (e) => e.id === selector.slice(1);
    if (selector.startsWith('.')) return (e) => e.classList.contains(selector.slice(1));
    return byTag(selector);
  }

  function elementsBelow(root, matches) {
    const found = [];
    const visit = (node) => {
      for (const child of node.childNodes) {
        if (child instanceof Element) {
          if (matches(child)) found.push(child);
          visit(child);
        }
      }
    };
    visit(root);
    return found;
  }

  // ---- frames and scripts ----

  const frames = new Map();
  let nextFrameKey = 0;

  class HTMLIFrameElement extends Element {
    constructor() {
      super('iframe');
      this.frameKey = ++nextFrameKey;
      this.contentWindow = null;
      this.contentDocument = null;
    }
    get src() { return this.getAttribute('src') || ''; }
    set src(value) { this.setAttribute('src', value); }
    attributeChanged(name) {
      if (name === 'src' && this.isConnected) navigateFrame(this);
    }
    connected() {
      frames.set(this.frameKey, this);
      if (this.hasAttribute('src')) navigateFrame(this);
    }
    disconnected() {
      frames.delete(this.frameKey);
      native.removeFrame(this.frameKey);
    }
  }

  function navigateFrame(frame) {
    frames.set(frame.frameKey, frame);
    if (frame.src !== '') native.navigateFrame(frame.frameKey, frame.src);
  }

  const scripts = new Map();
  let nextScriptKey = 0;

  class HTMLScriptElement extends Element {
    constructor() {
      super('script');
      this.scriptKey = ++nextScriptKey;
      this.started = false;
    }
    get src() { return this.getAttribute('src') || ''; }
    set src(value) { this.setAttribute('src', value); }
    get text() { return this.textContent; }
    set text(value) { this.textContent = value; }
    connected() {
      if (this.started || this.parsed) return;
      this.started = true;
      if (this.hasAttribute('src')) {
        scripts.set(this.scriptKey, this);
        native.loadScript(this.scriptKey, this.src);
        return;
      }
      const previous = document.currentScript;
      document.currentScript = this;
      try {
        (0, eval)(this.text);
      } catch (e) {
        reportError(e);
      } finally {
        document.currentScript = previous;
      }
    }
  }


  // ---- network: fetch, XMLHttpRequest and images ----

  // Requests are answered by the host's request registry, as in the window; answers arrive on a
  // later turn, as a browser's do.
  function bytesOf(base64) {
    const text = atob(base64 || '');
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
    return bytes;
  }

  function utf8(bytes) {
    let binary = '';
    for (let i = 0; i < bytes.length; i += 8192) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
    }
    try {
      return decodeURIComponent(escape(binary));
    } catch (e) {
      return binary;
    }
  }

  function request(method, url, headers, cors) {
    const answer = native.request(String(method || 'GET').toUpperCase(), String(url),
                                  JSON.stringify(headers || {}), cors);
    if (answer.error === undefined) answer.bytes = bytesOf(answer.body);
    return answer;
  }

  const kStatusTexts = { 200: 'OK', 204: 'No Content', 401: 'Unauthorized', 404: 'Not Found' };
  const kHeaders = Symbol('headers');

  class Headers {
    constructor(init) {
      define(this, kHeaders, new Map());
      if (init instanceof Headers) init.forEach((value, name) => this.append(name, value));
      else if (Array.isArray(init)) for (const [name, value] of init) this.append(name, value);
      else if (init) for (const name of Object.keys(init)) this.append(name, init[name]);
    }
    append(name, value) {
      const key = String(name).toLowerCase();
      const old = this[kHeaders].get(key);
      this[kHeaders].set(key, old === undefined ? String(value) : old + ', ' + value);
    }
    set(name, value) { this[kHeaders].set(String(name).toLowerCase(), String(value)); }
    get(name) {
      const value = this[kHeaders].get(String(name).toLowerCase());
      return value === undefined ? null : value;
    }
    has(name) { return this[kHeaders].has(String(name).toLowerCase()); }
    delete(name) { this[kHeaders].delete(String(name).toLowerCase()); }
    forEach(visit) { for (const [name, value] of this[kHeaders]) visit(value, name, this); }
    entries() { return this[kHeaders].entries(); }
    [Symbol.iterator]() { return this[kHeaders].entries(); }
  }

  function plainHeaders(headers) {
    const plain = {};
    new Headers(headers).forEach((value, name) => { plain[name] = value; });
    return plain;
  }

  class Response {
    constructor(answer) {
      this.status = answer.status;
      this.statusText = kStatusTexts[answer.status] || '';
      this.ok = answer.status >= 200 && answer.status < 300;
      this.url = answer.url;
      this.type = 'basic';
      this.redirected = false;
      this.headers = new Headers(answer.headers);
      this.bodyUsed = false;
      define(this, kText, answer.bytes);
    }
    consume() {
      if (this.bodyUsed) return Promise.reject(new TypeError('Body is disturbed or locked'));
      this.bodyUsed = true;
      return Promise.resolve(this[kText]);
    }
    arrayBuffer() { return this.consume().then((bytes) => bytes.slice().buffer); }
    text() { return this.consume().then(utf8); }
    json() { return this.text().then(JSON.parse); }
  }

  function later(work) {
    schedule(work, 0, [], false);
  }

  function fetch(input, init) {
    init = init || {};
    const url = typeof input === 'object' && input !== null && input.url ? input.url : input;
    return new Promise((resolve, reject) => {
      later(() => {
        const answer = request(init.method, url, plainHeaders(init.headers), true);
        if (answer.error !== undefined) {
          print(kLevel.error, [answer.error]);
          reject(new TypeError('Load failed'));
        } else {
          resolve(new Response(answer));
        }
      });
    });
  }

  class XMLHttpRequest extends EventTarget {
    constructor() {
      super();
      this.readyState = 0;
      this.status = 0;
      this.statusText = '';
      this.responseType = '';
      this.response = null;
      this.responseText = '';
      this.responseURL = '';
      this.timeout = 0;
      this.withCredentials = false;
      define(this, kHeaders, {});
      define(this, kText, null);
    }
    open(method, url, async) {
      this.method = String(method).toUpperCase();
      this.url = String(url);
      this.async = async !== false;
      this[kHeaders] = {};
      this[kText] = null;
      this.change(1);
    }
    setRequestHeader(name, value) {
      if (this.readyState !== 1) throw new Error('InvalidStateError: setRequestHeader before open');
      const key = String(name).toLowerCase();
      const old = this[kHeaders][key];
      this[kHeaders][key] = old === undefined ? String(value) : old + ', ' + value;
    }
    getResponseHeader(name) { return this[kText] ? this[kText].get(name) : null; }
    getAllResponseHeaders() {
      let text = '';
      if (this[kText]) this[kText].forEach((value, name) => { text += name + ': ' + value + '\r\n'; });
      return text;
    }
    overrideMimeType() {}
    abort() { this.aborted = true; }
    change(state) {
      this.readyState = state;
      dispatch(this, new Event('readystatechange'));
    }
    send() {
      if (this.readyState !== 1) throw new Error('InvalidStateError: send before open');
      const run = () => {
        if (this.aborted) return;
        const answer = request(this.method, this.url, this[kHeaders], true);
        if (answer.error !== undefined) {
          print(kLevel.error, [answer.error]);
          this.change(4);
          dispatch(this, new Event('error'));
          dispatch(this, new Event('loadend'));
          return;
        }
        this.status = answer.status;
        this.statusText = kStatusTexts[answer.status] || '';
        this.responseURL = answer.url;
        this[kText] = new Headers(answer.headers);
        this.change(2);
        this.responseText = this.responseType === '' || this.responseType === 'text' ||
          this.responseType === 'json' ? utf8(answer.bytes) : '';
        if (this.responseType === 'arraybuffer') this.response = answer.bytes.slice().buffer;
        else if (this.responseType === 'json') {
          try { this.response = JSON.parse(this.responseText); } catch (e) { this.response = null; }
        } else this.response = this.responseText;
        this.change(4);
        dispatch(this, new Event('load'));
        dispatch(this, new Event('loadend'));
      };
      if (this.async) later(run);
      else run();
    }
  }
  for (const name of ['load', 'error', 'loadend', 'readystatechange']) {
    Object.defineProperty(XMLHttpRequest.prototype, 'on' + name, { value: null, writable: true });
  }
  XMLHttpRequest.UNSENT = 0;
  XMLHttpRequest.OPENED = 1;
  XMLHttpRequest.HEADERS_RECEIVED = 2;
  XMLHttpRequest.LOADING = 3;
  XMLHttpRequest.DONE = 4;

  class HTMLImageElement extends Element {
    constructor() {
      super('img');
      this.complete = true;
      this.naturalWidth = 0;
      this.naturalHeight = 0;
      define(this, kLoad, 0);
    }
    get src() { return this.getAttribute('src') || ''; }
    set src(value) { this.setAttribute('src', value); }
    get width() { return this.naturalWidth; }
    get height() { return this.naturalHeight; }
    attributeChanged(name) {
      if (name !== 'src') return;
      // Only the last source set counts, as in a browser.
      const load = ++this[kLoad];
      this.complete = false;
      const src = this.src;
      later(() => {
        if (load !== this[kLoad]) return;
        const answer = request('GET', src, {}, false);
        const shown = answer.error === undefined && answer.status >= 200 && answer.status < 300 &&
          answer.width !== undefined;
        this.naturalWidth = shown ? answer.width : 0;
        this.naturalHeight = shown ? answer.height : 0;
        this.complete = true;
        dispatch(this, new Event(shown ? 'load' : 'error'));
      });
    }
  }

  // ---- document ----

  class Document extends Node {
    constructor() {
      super();
      this.nodeType = 9;
      this.nodeName = '#document';
      this.readyState = 'loading';
      this.currentScript = null;
      this.title = '';
      this.cookie = '';
      this.referrer = '';
      this.hidden = false;
      this.visibilityState = 'visible';
      this.characterSet = 'UTF-8';
      this.defaultView = global;
    }
    get documentElement() { return this.childNodes[0]; }
    get head() { return this.documentElement.childNodes[0]; }
    get body() { return this.documentElement.childNodes[1] || null; }
    get URL() { return location.href; }
    get documentURI() { return location.href; }
    get location() { return location; }
    set location(url) { location.href = url; }
    get scripts() { return this.getElementsByTagName('script'); }
    createElement(tag) {
      switch (String(tag).toLowerCase()) {
        case 'iframe': return new HTMLIFrameElement();
        case 'script': return new HTMLScriptElement();
        case 'img': return new HTMLImageElement();
        default: return new Element(tag);
      }
    }
    createElementNS(ns, tag) { return this.createElement(tag); }
    createTextNode(text) { return new Text(text); }
    createDocumentFragment() { return new Element('#document-fragment'); }
    createEvent(kind) {
      switch (String(kind)) {
        case 'Event': case 'Events': case 'HTMLEvents': case 'UIEvents': case 'MouseEvents':
          return new Event('');
        case 'CustomEvent':
          return new CustomEvent('');
        default:
          throw new Error('NotSupportedError: createEvent("' + kind + '")');
      }
    }
    getElementById(id) {
      id = String(id);
      const found = elementsBelow(this, (e) => e.id === id)[0];
      if (found) return found;
      // Pages write answers into elements of their markup; the markup is not kept, so an element
      // stands in for it, the same one every time.
      let stub = stubs.get(id);
      if (!stub) {
        stub = new Element('div');
        stub.id = id;
        stubs.set(id, stub);
      }
      return stub;
    }
    getElementsByTagName(tag) { return elementsBelow(this, byTag(tag)); }
    getElementsByClassName(name) { return elementsBelow(this, (e) => e.classList.contains(name)); }
    querySelector(selector) { return elementsBelow(this, bySelector(selector))[0] || null; }
    querySelectorAll(selector) { return elementsBelow(this, bySelector(selector)); }
    hasFocus() { return true; }
    write() { print(kLevel.warn, ['document.write is not supported by the headless web view']); }
    writeln() { this.write(); }
  }

  const stubs = new Map();
  const document = new Document();
  const html = new Element('html');
  html.appendChild(new Element('head'));
  html.appendChild(new Element('body'));
  document.appendChild(html);

  // ---- location ----

  let here = {};
  function withoutHash(href) {
    const index = href.indexOf('#');
    return index < 0 ? href : href.slice(0, index);
  }

  class Location {
    get href() { return here.href; }
    set href(url) { native.navigate(String(url), false); }
    get hash() { return here.hash; }
    set hash(value) {
      value = String(value);
      native.navigate(withoutHash(here.href) + (value.startsWith('#') ? value : '#' + value), false);
    }
    get protocol() { return here.protocol; }
    get host() { return here.host; }
    get hostname() { return here.hostname; }
    get port() { return here.port; }
    get pathname() { return here.pathname; }
    get search() { return here.search; }
    get origin() { return here.origin; }
    assign(url) { native.navigate(String(url), false); }
    replace(url) { native.navigate(String(url), true); }
    reload() { native.reload(); }
    toString() { return here.href; }
  }
  const location = new Location();

  // ---- timers ----

  const timers = new Map();
  let nextTimer = 0;

  function schedule(callback, delay, args, repeats) {
    const id = ++nextTimer;
    delay = Math.max(0, Math.min(Number(delay) || 0, 0x7fffffff));
    // A repeating timer never spins the loop: browsers clamp nested timers the same way.
    if (repeats) delay = Math.max(delay, 4);
    timers.set(id, { callback, args, delay, repeats });
    native.setTimer(id, delay);
    return id;
  }

  function fireTimer(id) {
    const timer = timers.get(id);
    if (!timer) return;
    if (!timer.repeats) timers.delete(id);
    if (typeof timer.callback === 'function') guarded(timer.callback, global, timer.args);
    else guarded(() => (0, eval)(String(timer.callback)), global, []);
    if (timer.repeats && timers.get(id) === timer) native.setTimer(id, timer.delay);
  }

  // ---- base64 ----

  const kAlphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

  function btoa(input) {
    const text = String(input);
    let out = '';
    for (let i = 0; i < text.length; i += 3) {
      const a = text.charCodeAt(i), b = text.charCodeAt(i + 1), c = text.charCodeAt(i + 2);
      if (a > 255 || b > 255 || c > 255)
        throw new Error('InvalidCharacterError: btoa needs characters in the Latin1 range');
      const n = (a << 16) | ((b || 0) << 8) | (c || 0);
      out += kAlphabet[(n >> 18) & 63] + kAlphabet[(n >> 12) & 63];
      out += i + 1 < text.length ? kAlphabet[(n >> 6) & 63] : '=';
      out += i + 2 < text.length ? kAlphabet[n & 63] : '=';
    }
    return out;
  }

  function atob(input) {
    let text = String(input).replace(/[\t\n\f\r ]/g, '');
    if (text.length % 4 === 0) text = text.replace(/==?$/, '');
    if (text.length % 4 === 1 || /[^A-Za-z0-9+/]/.test(text))
      throw new Error('InvalidCharacterError: atob needs valid base64 text');
    let out = '';
    let bits = 0, value = 0;
    for (const c of text) {
      value = (value << 6) | kAlphabet.indexOf(c);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out += String.fromCharCode((value >> bits) & 255);
      }
    }
    return out;
  }

  // ---- storage ----

  class Storage {
    constructor() { define(this, kAttributes, new Map()); }
    get length() { return this[kAttributes].size; }
    key(index) { return [...this[kAttributes].keys()][index] ?? null; }
    getItem(key) { return this[kAttributes].has(String(key)) ? this[kAttributes].get(String(key)) : null; }
    setItem(key, value) { this[kAttributes].set(String(key), String(value)); }
    removeItem(key) { this[kAttributes].delete(String(key)); }
    clear() { this[kAttributes].clear(); }
  }

  // ---- window ----

  for (const [name, method] of Object.entries(eventTargetMethods)) define(global, name, method);
  const startTime = Date.now();
  const environment = {
    window: global, self: global, top: global, parent: global, frames: global,
    document, EventTarget, Event, CustomEvent, HashChangeEvent, Node, Element, Text,
    Document, HTMLElement: Element, HTMLIFrameElement, HTMLScriptElement, Storage,
    HTMLImageElement, Image: function Image(width, height) {
      const image = new HTMLImageElement();
      if (width !== undefined) image.setAttribute('width', width);
      if (height !== undefined) image.setAttribute('height', height);
      return image;
    },
    fetch, Headers, Response, XMLHttpRequest,
    navigator: {
      userAgent: config.userAgent,
      language: config.language,
      languages: [config.language],
      platform: config.platform,
      vendor: 'Mavrel',
      onLine: true,
      cookieEnabled: false,
      appName: 'Netscape',
      appVersion: config.userAgent.replace(/^Mozilla\//, ''),
      product: 'Gecko',
    },
    screen: { width: 1280, height: 800, availWidth: 1280, availHeight: 800, colorDepth: 24 },
    innerWidth: 1280, innerHeight: 800, outerWidth: 1280, outerHeight: 800, devicePixelRatio: 1,
    name: '', closed: false,
    performance: { now: () => Date.now() - startTime, timeOrigin: startTime },
    localStorage: new Storage(),
    sessionStorage: new Storage(),
    setTimeout: (callback, delay, ...args) => schedule(callback, delay, args, false),
    setInterval: (callback, delay, ...args) => schedule(callback, delay, args, true),
    clearTimeout: (id) => { timers.delete(Number(id)); },
    clearInterval: (id) => { timers.delete(Number(id)); },
    requestAnimationFrame: (callback) => schedule(() => callback(Date.now() - startTime), 16, [], false),
    cancelAnimationFrame: (id) => { timers.delete(Number(id)); },
    queueMicrotask: (callback) => {
      if (typeof callback !== 'function') throw new TypeError('queueMicrotask needs a function');
      Promise.resolve().then(() => guarded(callback, global, []));
    },
    alert: (text) => hostLog(kLevel.alert, text === undefined ? '' : describe(text)),
    confirm: (text) => { hostLog(kLevel.alert, describe(text)); return false; },
    prompt: (text) => { hostLog(kLevel.alert, describe(text)); return null; },
    open: (url) => { print(kLevel.warn, ['window.open is not supported by the headless web view:', url]); return null; },
    close: () => native.close(),
    focus() {}, blur() {}, scrollTo() {}, scrollBy() {},
    getComputedStyle: (element) => Object.assign({ getPropertyValue: () => '' }, element.style),
    matchMedia: (query) => ({ matches: false, media: String(query), addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} }),
    atob, btoa,
  };
  for (const [name, value] of Object.entries(environment)) define(global, name, value);
  accessor(global, 'location', () => location, (url) => { location.href = url; });
  if (native.postMessage) {
    const handler = Object.freeze({ postMessage: native.postMessage });
    define(global, 'webkit', Object.freeze({ messageHandlers: Object.freeze({ mavrel: handler }) }));
  }
  // The host's scripted devices count their time from the page's first "deviceready".
  if (native.deviceReady) {
    document.addEventListener('deviceready', () => native.deviceReady(), { once: true });
  }

  // ---- hooks of the host ----

  return {
    timer: fireTimer,
    location(href, protocol, host, hostname, port, pathname, search, hash, origin) {
      here = { href, protocol, host, hostname, port, pathname, search, hash, origin };
    },
    hashChange(oldURL, newURL) {
      dispatch(global, new HashChangeEvent('hashchange', { oldURL, newURL }));
    },
    lifecycle(state) {
      document.readyState = state;
      dispatch(document, new Event('readystatechange'));
      if (state === 'interactive') {
        dispatch(document, new Event('DOMContentLoaded', { bubbles: true }));
      } else {
        dispatch(global, new Event('load'));
        dispatch(global, new Event('pageshow'));
      }
    },
    // Elements of the markup that scripts may look for: frames, scripts and elements with an id.
    parsed(tag, attributes) {
      attributes = JSON.parse(attributes);
      if (tag === 'body') {
        if (attributes.onload !== undefined) {
          global.onload = new Function('event', attributes.onload);
        }
        return;
      }
      const element = document.createElement(tag);
      if (tag === 'script') element.parsed = true;
      for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, value);
      (tag === 'script' ? document.head : document.body).appendChild(element);
      if (tag === 'script') document.currentScript = element;
    },
    scriptDone() { document.currentScript = null; },
    scriptLoaded(key, loaded) {
      const script = scripts.get(key);
      scripts.delete(key);
      if (script) dispatch(script, new Event(loaded ? 'load' : 'error'));
    },
    frameLoaded(key) {
      const frame = frames.get(key);
      if (frame) dispatch(frame, new Event('load'));
    },
  };
})
