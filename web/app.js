'use strict';

// The shell's own commands with an argument template each. Optional keys stand as null (the
// shell reads null as absent); "$channel" becomes a channel whose records go to the event log.
// Raw commands send the text area's content as bytes, with the request headers given.
const CHANNEL = '$channel';
const AUTH = { accountId: '', deviceSessionId: '', userToken: '' };
const PROXY = { mode: '', url: '' };

const COMMANDS = [
  ['align_meeting_window_controls', {}],
  ['register_html_preview', { html: '' }],
  ['release_html_preview', { id: '' }],
  ['get_gateway_account', { resource: '', accessToken: '', days: null, groupBy: null }],
  ['open_desktop_login_legal_url', { url: '' }],
  ['reset_gateway_token_limit', { gatewayBaseUrl: '', accessToken: '', idempotencyKey: '' }],
  ['start_desktop_login_listener', { state: '' }],
  ['zorvek_network_proxy_get', {}],
  ['zorvek_network_proxy_save', { settings: PROXY }],
  ['zorvek_network_proxy_test', { settings: PROXY }],
  ['zorvek_server_access_token', { accountId: '', rejectedTokenHash: null }],
  ['zorvek_server_bootstrap', { accountId: '', directory: null }],
  ['zorvek_server_business_connection', { accountId: '' }],
  ['zorvek_server_desktop_data_dir', {}],
  ['zorvek_server_import_session', { session: null }],
  ['zorvek_server_logout', { accountId: '' }],
  ['zorvek_server_retry_engine', { accountId: '' }],
  ['zorvek_server_service_endpoints', {}],
  ['ensure_workbench_sidecar', {
    input: { workbenchId: '', workbenchCode: '', version: '', platform: '', arch: '' },
    authContext: AUTH,
  }],
  ['get_workbench_host_target', {}],
  ['install_workbench_sidecar', {
    input: {
      workbenchCode: '', workbenchId: '', version: '', platform: '', arch: '',
      packageUrl: '', packageSha256: '', packageSizeBytes: 0,
      manifest: {
        schemaVersion: 1, entrypoint: '', hostEnv: '', portEnv: '', healthPath: '',
        versionPath: '', startupTimeoutSeconds: 30, skills: [], cli: [],
      },
      name: '', description: '', iconUrl: '',
    },
    authContext: AUTH,
  }],
  ['list_installed_workbenches', {}],
  ['list_workbench_sidecar_status', {}],
  ['mark_workbench_sync_state', { input: { workbenchId: '', syncState: '', syncError: null } }],
  ['repair_workbench_sidecar', { input: { workbenchId: '' }, authContext: AUTH }],
  ['restart_installed_workbench_sidecars', { authContext: AUTH }],
  ['restart_workbench_sidecar', { input: { workbenchId: '' }, authContext: AUTH }],
  ['stop_all_workbench_sidecars', {}],
  ['stop_workbench_sidecar', { input: { workbenchId: '' } }],
  ['export_meeting_minutes', { title: '', date: '', markdown: '', directory: null }],
  ['get_desktop_file_icon', { path: '', pixels: null }],
  ['inspect_library_file', { path: '' }],
  ['list_artifact_open_targets', {}],
  ['open_artifact_path', { path: '' }],
  ['open_artifact_with_target', { path: '', targetId: '' }],
  ['read_artifact_file', { path: '', imageOnly: null }],
  ['read_svg_image', { path: '' }],
  ['reveal_artifact_path', { path: '' }],
  ['save_chat_image', { suggestedName: '', mime: '', base64: '' }],
  ['save_migration_bundle', { raw: '', headers: {} }],
  ['save_recipe_bundle_file', { raw: '', headers: { 'x-zorvek-recipe-bundle-filename': 'recipe.zip' } }],
  ['save_recipe_file', { suggestedFilename: '', content: '' }],
  ['search_workspace_files', { directory: '', query: '' }],
  ['stage_chat_attachment', { directory: '', name: '', base64: '' }],
  ['stage_chat_folder', { directory: '', name: '', files: [{ path: '', base64: '' }] }],
  ['stat_workspace_artifacts', { directory: '', paths: [] }],
  ['validate_meeting_export_directory', { directory: '' }],
  ['append_contacts_ui_log', { payload: {} }],
  ['append_error_log', { payload: { source: '', message: '' } }],
  ['cancel_feedback_diagnostics', { jobId: '' }],
  ['collect_feedback_diagnostics', { jobId: '', accountId: '' }],
  ['zorvek_open_startup_logs', {}],
  ['zorvek_startup_log_location', {}],
  ['check_desktop_update', { serviceBaseUrl: '', accessToken: '', diagnostics: CHANNEL }],
  ['download_desktop_update', { progress: CHANNEL, diagnostics: CHANNEL }],
  ['install_desktop_update', {}],
];

const EVENTS = [
  'workbench-sidecar-status-changed',
  'desktop-login-callback',
  'desktop-login-error',
];
const MAX_EVENT_ROWS = 500;

const $ = (id) => document.getElementById(id);
const bridge = () => (typeof window.__shell === 'object' && window.__shell) || null;
const templates = new Map(COMMANDS);
let latestCall = 0;

function pretty(value) {
  if (value === undefined) return 'undefined';
  try {
    return JSON.stringify(value, null, 2);
  } catch (_) {
    return String(value);
  }
}

function logEvent(name, payload) {
  const list = $('events');
  const row = document.createElement('li');
  const head = document.createElement('div');
  const time = document.createElement('time');
  time.textContent = new Date().toLocaleTimeString();
  const label = document.createElement('strong');
  label.textContent = name;
  head.append(time, ' ', label);
  const body = document.createElement('pre');
  body.textContent = pretty(payload);
  row.append(head, body);
  row.dataset.event = name;
  list.prepend(row);
  while (list.children.length > MAX_EVENT_ROWS) list.lastElementChild.remove();
}

function isRaw(template) {
  return Object.prototype.hasOwnProperty.call(template, 'raw');
}

function showTemplate() {
  const template = templates.get($('command').value) || {};
  const raw = isRaw(template);
  $('headers-field').hidden = !raw;
  if (raw) {
    $('args').value = template.raw;
    $('headers').value = pretty(template.headers);
    $('command-note').textContent = 'The text below is sent as the raw request body.';
  } else {
    $('args').value = pretty(template);
    $('command-note').textContent = Object.keys(template).length
      ? 'null stands for an absent optional argument.'
      : 'This command takes no arguments.';
  }
  $('args').setAttribute('aria-label', raw ? 'Raw request body' : 'Arguments (JSON)');
}

function parseObject(text, what) {
  let value;
  try {
    value = JSON.parse(text.trim() === '' ? '{}' : text);
  } catch (e) {
    throw new Error(`${what} are not valid JSON: ${e.message}`);
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new Error(`${what} must be a JSON object`);
  }
  return value;
}

// Replaces every "$channel" value with a live channel that logs what it receives.
function withChannels(value, shell, path) {
  if (value === CHANNEL) {
    return new shell.Channel((record) => logEvent(`channel ${path}`, record));
  }
  if (Array.isArray(value)) return value.map((item, i) => withChannels(item, shell, `${path}[${i}]`));
  if (value && typeof value === 'object') {
    const out = {};
    for (const [key, item] of Object.entries(value)) {
      out[key] = withChannels(item, shell, path ? `${path}.${key}` : key);
    }
    return out;
  }
  return value;
}

function showAnswer(state, text) {
  $('answer-status').dataset.state = state;
  $('answer-status').textContent = {
    pending: 'Waiting for the answer…',
    ok: 'Result',
    error: 'Error',
    invalid: 'Not sent',
  }[state];
  $('answer').textContent = text;
}

async function invokeSelected() {
  const shell = bridge();
  if (!shell) {
    showAnswer('invalid', 'bridge unavailable');
    return;
  }
  const command = $('command').value;
  const template = templates.get(command) || {};
  let args;
  const options = {};
  try {
    if (isRaw(template)) {
      args = new TextEncoder().encode($('args').value);
      const headers = parseObject($('headers').value, 'Request headers');
      for (const [name, value] of Object.entries(headers)) {
        if (typeof value !== 'string') throw new Error(`Header ${name} must be a string`);
      }
      options.headers = headers;
    } else {
      args = withChannels(parseObject($('args').value, 'Arguments'), shell, '');
    }
  } catch (e) {
    showAnswer('invalid', e.message);
    return;
  }

  const call = ++latestCall;
  const started = performance.now();
  showAnswer('pending', `${command} …`);
  let state;
  let value;
  try {
    value = await shell.invoke(command, args, options);
    state = 'ok';
  } catch (e) {
    value = e instanceof Error ? e.message : e;
    state = 'error';
  }
  if (call !== latestCall) return; // a newer call owns the answer pane
  const ms = (performance.now() - started).toFixed(1);
  showAnswer(state, `${pretty(value)}\n\n(${command}, ${ms} ms)`);
}

async function listenToEvents(shell) {
  for (const name of EVENTS) {
    try {
      await shell.listen(name, (event) => logEvent(name, event && event.payload));
    } catch (e) {
      logEvent('listen failed', { event: name, error: e instanceof Error ? e.message : e });
    }
  }
}

function start() {
  const select = $('command');
  for (const [name] of COMMANDS) {
    const option = document.createElement('option');
    option.value = name;
    option.textContent = name;
    select.append(option);
  }
  select.addEventListener('change', showTemplate);
  $('reset-args').addEventListener('click', showTemplate);
  $('invoke').addEventListener('click', invokeSelected);
  $('clear-events').addEventListener('click', () => $('events').replaceChildren());
  showTemplate();

  const shell = bridge();
  const status = $('bridge-status');
  if (!shell) {
    status.dataset.state = 'unavailable';
    status.textContent = 'bridge unavailable';
    $('invoke').disabled = true;
    return;
  }
  const meta = shell.metadata || {};
  if (meta.productName) {
    $('product-name').textContent = meta.productName;
    document.title = meta.productName;
  }
  $('product-version').textContent = meta.version ? `version ${meta.version}` : '';
  status.dataset.state = 'connected';
  status.textContent = `window ${meta.windowLabel || '?'} · web view ${meta.webviewLabel || '?'}`;
  listenToEvents(shell);
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start);
} else {
  start();
}
