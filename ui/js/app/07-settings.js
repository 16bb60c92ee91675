// ---- Settings modal and upload privacy ---------------------------------------------------------------

// The test browser's download, as every text that names it gives it.
const TEST_BROWSER_DOWNLOAD_MB = 250;

const PRIVACY_HINTS = {
  include: 'Network name and location included in uploads',
  omit: 'Network name and location stripped from uploads',
};

function openSettings() {
  setVisible('settings-modal', true);
  pageCall(() => refreshUploadConsent);
  pageCall(() => loadBrowserPref);
}

function closeSettings() {
  setVisible('settings-modal', false);
}

function applyPrivacyToUI() {
  for (const btn of document.querySelectorAll('.privacy-mode')) {
    btn.classList.toggle('active', btn.dataset.privacy === selectedPrivacy);
  }
  setText('privacy-hint', PRIVACY_HINTS[selectedPrivacy]);
}

function choosePrivacy(value) {
  if (!Object.prototype.hasOwnProperty.call(PRIVACY_HINTS, value)) return;
  selectedPrivacy = value;
  storageSet('uploadPrivacy', value);
  applyPrivacyToUI();
}

function wirePrivacyButtons() {
  applyPrivacyToUI();
  for (const btn of document.querySelectorAll('.privacy-mode')) {
    btn.addEventListener('click', () => choosePrivacy(btn.dataset.privacy));
  }
}

function wireSettingsModal() {
  // The hint until the preference is read says what Automatic does, with the one figure.
  setText('browser-pref-hint', BROWSER_PREF_HINTS.automatic);
  onEvent('settings-btn', 'click', openSettings);
  onEvent('settings-close', 'click', closeSettings);
  onEvent('settings-modal', 'click', (ev) => {
    if (ev.target === ev.currentTarget) closeSettings();
  });
}
