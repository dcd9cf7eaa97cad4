// The noise pane: the microphone noise suppression switch of web pages.

export function noisePane(c, pane) {
  const { form } = c;
  pane.append(c.check('noiseSuppression', 'Шумоподавление микрофона в веб-страницах'));
  return {
    open() {
      form.elements.noiseSuppression.checked = c.saved().noiseSuppression !== false;
    },
    values: () => ({ noiseSuppression: form.elements.noiseSuppression.checked }),
  };
}
