// The page's self-test run in the self-test mode: each check waits up to 8 s; the outcome goes
// to the UI's self-test driver as "account:e2e".
import { $, EMBED, HOST, emitEvent, invoke } from './shared.js';
import { securityView } from './security.js';
import { errorText } from '../shared/error-text.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(test) {
  for (let waited = 0; waited <= 8000; waited += 100) {
    try {
      if (test()) return true;
    } catch (e) {}
    await sleep(100);
  }
  return false;
}
const sw = (id) => document.getElementById('sw-' + id);
function type(input, value) {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}
async function mark(name) {
  if (!EMBED) return;
  await sleep(400);
  await invoke('e2e_mark', { name }).catch(() => {});
}

// The fingerprint of the self-test fixture's key pair, which the key sync stores on the device.
const FIXTURE_KEY = '055261400AC7114F12B0D5E37A17462997E4A1FF';

export async function selfTest({ show }) {
  const steps = {};
  let error = '';
  try {
    show('general');
    // The self-test fixture's user.
    const fixtureName = 'Тест Тестов'; // i18n-skip
    steps.profile = await until(() => $('#f-name').value === fixtureName && $('#f-phone').value !== '');
    steps.lang = await until(() => !!document.querySelector('.lang.current[data-code="ru"]'));
    show('notifications');
    steps.notifLoaded = (await until(() => !!sw('Messenger.notice'))) && sw('Messenger.notice').checked && !sw('Mail.unread_mail').checked;
    sw('Messenger.notice').click();
    $('#notif-save').click();
    steps.notifSaved = await until(() => $('#notif-save').disabled && $('#notif-state').textContent === '');
    steps.calendar = !!sw('Calendar.event_start_now') && !document.querySelector('[id^="sw-Organizer."]');
    show('general');
    type($('#f-phone'), '+7 900 111-22-33');
    $('#phone-save').click();
    steps.phone = await until(() => $('#phone-save').hidden && !$('#phone-save').disabled);
    show('security');
    steps.hub = await until(() => $('#hub-sessions-state').textContent.includes('2'));
    await mark('15-settings-security');
    securityView('pgp');
    // The key the sync brought from the storage, by the fingerprint the pane draws for it.
    steps.security = await until(() => ($('#pgp-status code')?.textContent || '').replace(/\s+/g, '') === FIXTURE_KEY);
    securityView('hub');
    securityView('sessions');
    steps.sessions = await until(() => !!document.querySelector('.session[data-current="0"] .end') && !!document.querySelector('.session[data-current="1"]'));
    await mark('16-settings-sessions');
    document.querySelector('.session[data-current="0"] .end').click();
    await until(() => !$('#ask').hidden);
    $('#ask-yes').click();
    steps.sessionEnded = await until(() => document.querySelectorAll('.session').length === 1);
    show('theme');
    $('#theme-app').checked = false;
    $('#t-dark').click();
    document.querySelector('[data-preset="preset3"]').click();
    steps.preview = $('#preview').classList.contains('dark');
    $('#theme-apply').click();
    steps.themeSaved = await until(() => $('#theme-apply').disabled);
  } catch (e) {
    error = errorText(e);
  }
  const ok = !error && Object.values(steps).every((v) => v === true);
  emitEvent('account:e2e', { ok, steps, error, embedded: EMBED });
  await sleep(300);
  // A page cannot close a window it did not open by script: the host closes the account window.
  if (EMBED && HOST) HOST.close();
  else invoke('plugin:window|close').catch(() => window.close());
}
