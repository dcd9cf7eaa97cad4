// What the agent panel writes on a tool step, from the tool's name and arguments; and the
// texts of a step's body and of a confirmation card.

const str = (v) => (v === undefined || v === null ? "" : String(v));
const orQ = (v) => (v === undefined || v === null || v === "" ? "?" : String(v));

const SCROLLS = {
  up: "Прокручиваю вверх",
  down: "Прокручиваю вниз",
  top: "Прокручиваю в начало",
  bottom: "Прокручиваю в конец",
};

const LABELS = {
  browser_list_tabs: (a, t) => t("Смотрю список вкладок"),
  browser_open_tab: (a, t) => t("Открываю {0}", str(a.url)),
  browser_switch_tab: (a, t) => t("Переключаюсь на вкладку {0}", str(a.tab_id)),
  browser_close_tab: (a, t) => t("Закрываю вкладку {0}", str(a.tab_id)),
  browser_navigate: (a, t) => t("Перехожу на {0}", str(a.url)),
  browser_back: (a, t) => t("Назад"),
  browser_forward: (a, t) => t("Вперёд"),
  browser_reload: (a, t) => t("Обновляю страницу"),
  web_search: (a, t) => t("Ищу в интернете: «{0}»", str(a.query)),
  browser_snapshot: (a, t) => t("Читаю страницу"),
  browser_click: (a, t) => t("Нажимаю элемент [{0}]", str(a.element)),
  browser_type: (a, t) => t("Ввожу текст в [{0}]", str(a.element)),
  browser_press: (a, t) => t("Нажимаю клавишу {0}", str(a.key)),
  browser_scroll: (a, t) =>
    Object.prototype.hasOwnProperty.call(SCROLLS, a.direction) ? t(SCROLLS[a.direction]) : t("Прокручиваю"),
  browser_get_text: (a, t) => (a.selector ? t("Читаю текст {0}", str(a.selector)) : t("Читаю текст страницы")),
  browser_find: (a, t) => t("Ищу на странице: «{0}»", str(a.query)),
  browser_images: (a, t) => t("Собираю картинки со страницы"),
  show_images: (a, t) => t("Показываю картинки ({0})", Array.isArray(a.images) ? a.images.length : 0),
  browser_wait: (a, t) => t("Жду загрузку страницы"),
  current_datetime: (a, t) => t("Смотрю текущие дату и время"),
  find_api_actions: (a, t) =>
    a.service_name ? t("Смотрю возможности сервиса «{0}»", str(a.service_name)) : t("Смотрю сервисы инфраструктуры"),
  execute_api_action: (a, t) => t("Сервис «{0}»: {1}", orQ(a.service_name), orQ(a.operation_id)),

  calendar_list_events: (a, t) => t("Смотрю календарь"),
  calendar_create_event: (a, t) => t("Создаю событие «{0}»", str(a.title)),
  calendar_update_event: (a, t) => t("Изменяю событие"),
  calendar_delete_event: (a, t) => t("Удаляю событие"),
  calendar_respond_invitation: (a, t) => t("Отвечаю на приглашение"),
  contacts_search: (a, t) => (a.query ? t("Ищу в контактах: «{0}»", str(a.query)) : t("Смотрю контакты")),
  contacts_create: (a, t) => t("Добавляю контакт"),
  mail_list_mailboxes: (a, t) => t("Смотрю папки почты"),
  mail_search: (a, t) => (a.query ? t("Ищу письма: «{0}»", str(a.query)) : t("Ищу письма")),
  mail_read: (a, t) => t("Читаю письмо"),
  mail_send: (a, t) => t("Отправляю письмо"),
  storage_list_files: (a, t) => t("Смотрю файлы в хранилище"),
  storage_file_info: (a, t) => t("Смотрю файл в хранилище"),
  storage_read_file: (a, t) => t("Читаю «{0}» из хранилища", str(a.name)),
  storage_upload: (a, t) => t("Сохраняю «{0}» в хранилище", str(a.name)),
  storage_create_folder: (a, t) => t("Создаю папку «{0}»", str(a.name)),
  storage_rename: (a, t) => t("Переименовываю в «{0}»", str(a.name)),
  storage_move: (a, t) => t("Перемещаю файлы"),
  storage_copy: (a, t) => t("Копирую файлы"),
  storage_delete: (a, t) => t("Убираю файлы в корзину"),
  storage_share_link: (a, t) => t("Создаю ссылку на файл"),
  messenger_list_chats: (a, t) => t("Смотрю чаты в мессенджере"),
  messenger_find_people: (a, t) => t("Ищу в мессенджере: «{0}»", str(a.query)),
  messenger_list_groups: (a, t) => t("Смотрю группы в мессенджере"),
  messenger_read: (a, t) => t("Читаю переписку в мессенджере"),
  messenger_send: (a, t) => t("Отправляю сообщение в мессенджере"),
  webinar_create_meeting: (a, t) => t("Создаю комнату для встречи"),
  webinar_list_favorites: (a, t) => t("Смотрю избранные комнаты"),
  webinar_list_recordings: (a, t) => t("Смотрю записи встреч"),
};

export function toolLabel(name, args, t) {
  const a = args && typeof args === "object" ? args : {};
  const label = Object.prototype.hasOwnProperty.call(LABELS, name) ? LABELS[name] : null;
  return label ? label(a, t) : t("Инфраструктура: {0}", str(name));
}

const cutAt = (text, n) => (text.length > n ? text.slice(0, n) + "\n\u2026" : text);

// A step's body for a finished call: the result as indented JSON, cut to 6000 characters.
export function resultText(result) {
  const text = JSON.stringify(result === undefined ? null : result, null, 2);
  return cutAt(text === undefined ? "null" : text, 6000);
}

export const argsText = (args) => JSON.stringify(args ?? {}, null, 2);

// How a step ended, for its mark: "running", "ok", "declined" (the user said no on its card, or
// the agent's rules refused it) or "error". A finished call can carry its failure in its
// result: a gateway tool's failed call comes back as {error} alone. A saved step has only its
// result's text.
export function stepOutcome(step) {
  const status = step?.status;
  if (status !== "ok") return status === "error" ? "error" : "running";
  let result = step.result;
  if (result === undefined && typeof step.resultText === "string") {
    try {
      result = JSON.parse(step.resultText);
    } catch {
      return "ok"; // a long result, cut: no failure's answer is that long
    }
  }
  if (!result || typeof result !== "object" || Array.isArray(result)) return "ok";
  if (result.declined === true) return "declined";
  const keys = Object.keys(result);
  return keys.length === 1 && keys[0] === "error" ? "error" : "ok";
}

// The model line under the panel's title.
export function modelLine(settings, t) {
  const s = settings || {};
  const base = String(s.llmBaseUrl || "");
  if (s.hasApiKey || base.includes("localhost") || base.includes("127.0.0.1")) return String(s.llmModel || "");
  return t("модель не настроена · доступны /команды");
}

// What a confirmation card shows. Besides the services' and the gateway's changes, a card asks
// for the agent's act on a page (`page`, the page's host) and for an address that the agent made
// up after reading, or that carries a piece of what it read (`carries`): `site` and the whole
// `address`.
export function confirmView(request, t) {
  const r = request || {};
  if (typeof r.address === "string") {
    return {
      title: t("Открыть адрес на сайте «{0}»?", str(r.site)),
      what: r.carries
        ? t("В этом адресе есть часть того, что прочитал агент: с адресом она уйдёт этому сайту.")
        : t("Агент сам составил этот адрес после того, как прочитал данные: с адресом они уйдут этому сайту."),
      details: r.address,
    };
  }
  let title = t("Выполнить действие в инфраструктуре?");
  if (typeof r.page === "string") title = t("Выполнить действие на странице «{0}»?", r.page);
  else if (r.service) title = t("Выполнить действие в сервисе «{0}»?", r.service);
  const what = [r.operation, r.method ? [r.method, r.path].filter(Boolean).join(" ") : ""]
    .filter(Boolean).join(" \u00B7 ");
  let details;
  if (typeof r.details === "string" && (r.details || typeof r.page === "string")) {
    details = r.details;
  } else {
    const { service_name, operation_id, ...rest } = r.args && typeof r.args === "object" ? r.args : {};
    details = JSON.stringify(rest, null, 2);
  }
  details = cutAt(details, 4000);
  if (!details || details === "{}") details = "";
  return { title, what, details };
}
