// The catalogue of the agent's organisation-service tools: their definitions in the
// chat-completions form, the service each belongs to, the title of its confirmation card and
// whether it waits for the user. The messenger's rows come from its own module.

import { MESSENGER_TOOLS } from "./messenger-tools.js";

function tool(name, description, properties = {}, required = []) {
  return {
    type: "function",
    function: {
      name,
      description,
      parameters: { type: "object", properties, required, additionalProperties: false },
    },
  };
}

const TIME_TEXT =
  "ISO 8601 date-time with the user's offset, e.g. 2026-10-27T15:00:00+03:00 (call current_datetime first for relative dates)";
const TIME = { type: "string", description: TIME_TEXT };
const text = (description) => ({ type: "string", description });
const EMAILS = {
  type: "array",
  items: { type: "string" },
  description:
    'E-mail addresses; the form with a display name and the address in angle brackets ("Anna Petrova <anna@example.com>") is accepted. Find addresses with contacts_search when only a name is given.',
};
const SECTION = {
  type: "string",
  description: "personal (default), working or companyDoc",
  enum: ["personal", "working", "companyDoc"],
};
const SECTION_ALL = {
  type: "string",
  description: "personal (default), working, available (shared with the user), recent or companyDoc",
  enum: ["personal", "working", "available", "recent", "companyDoc"],
};
const IDS = { type: "array", items: { type: "string" }, description: "File or folder ids from storage_list_files" };
const BOOL = { type: "boolean" };

export const DATETIME_TOOL = tool(
  "current_datetime",
  "Current local date, time, weekday and time zone of the user. Use before working out relative dates (today, tomorrow, next Monday) for calendar events, mail and other infrastructure actions.",
);

export const SERVICE_TITLES = {
  calendar: "Календарь",
  contacts: "Контакты",
  mail: "Почта",
  storage: "Хранилище",
  webinar: "Вебинар",
  messenger: "Мессенджер",
};
export const SECTION_TITLES = { personal: "Личные файлы", working: "Рабочие файлы", companyDoc: "Документы компании" };
export const EXPIRY_TITLES = { "24h": "24 часа", "7d": "7 дней", "30d": "30 дней", never: "Бессрочно" };

const row = (service, definition, title = null) => ({ service, definition, title, confirm: !!title });

const MOVE_PARAMS = {
  ids: IDS,
  section: SECTION,
  folder_id: text("Target folder; default: the top of the section"),
};

const BEFORE_MESSENGER = [
  row("calendar", tool(
    "calendar_list_events",
    'Events in the user\'s calendars between two moments (all calendars). Use for "what do I have tomorrow", free time, finding a meeting to move.',
    { start: TIME, end: TIME, search: text("Optional text to look for in titles, descriptions and participants") },
    ["start", "end"],
  )),
  row("calendar", tool(
    "calendar_create_event",
    "Creates a calendar event and invites participants by e-mail.",
    {
      title: text("Title"),
      start: TIME,
      end: text(TIME_TEXT + ". Default: one hour after start"),
      all_day: BOOL,
      description: text("Description"),
      place: text("Place"),
      url: text("Link of an online meeting (e.g. from webinar_create_meeting)"),
      participants: EMAILS,
      event_type: { type: "string", description: "work (default), personal or reminder", enum: ["work", "personal", "reminder"] },
    },
    ["title", "start"],
  ), "Создать событие"),
  row("calendar", tool(
    "calendar_update_event",
    "Changes an event (time, title, place, description, participants). Pass only what changes; participants replaces the whole list.",
    {
      id: text("Event id from calendar_list_events"),
      title: text("New title"),
      start: TIME,
      end: TIME,
      description: text("New description"),
      place: text("New place"),
      url: text("New meeting link"),
      participants: EMAILS,
    },
    ["id"],
  ), "Изменить событие"),
  row("calendar", tool(
    "calendar_delete_event",
    "Deletes an event (all occurrences of a repeating one).",
    { id: text("Event id") },
    ["id"],
  ), "Удалить событие"),
  row("calendar", tool(
    "calendar_respond_invitation",
    "Accepts or declines an invitation to an event.",
    { event_id: text("Event id"), status: { type: "string", description: "accepted or rejected", enum: ["accepted", "rejected"] } },
    ["event_id", "status"],
  ), "Ответить на приглашение"),
  row("contacts", tool(
    "contacts_search",
    "Finds people in the user's contacts by name, e-mail, phone, company or position. Without query lists contacts.",
    { query: text("Text to look for"), favorites_only: BOOL },
  )),
  row("contacts", tool(
    "contacts_create",
    "Adds a contact.",
    {
      first_name: text("First name"),
      last_name: text("Last name"),
      email: text("E-mail"),
      telephone: text("Phone"),
      company: text("Company"),
      job_title: text("Position"),
    },
    ["first_name"],
  ), "Добавить контакт"),
  row("mail", tool("mail_list_mailboxes", "Mail folders with unread and total counts.")),
  row("mail", tool(
    "mail_search",
    "Finds letters, newest first. Returns id, subject, sender, date and a preview; read a letter with mail_read.",
    {
      query: text("Text in subject, body or addresses"),
      from: text("Sender name or address"),
      mailbox: text("inbox (the default when nothing else is given), sent, drafts, trash, junk, archive or a folder name; all for every folder"),
      unread_only: BOOL,
      after: text("Received after (" + TIME_TEXT + ")"),
      before: text("Received before (" + TIME_TEXT + ")"),
      limit: { type: "integer", minimum: 1, maximum: 30, description: "Default 10" },
    },
  )),
  row("mail", tool(
    "mail_read",
    "Full text of a letter with its addresses and attachment names.",
    { id: text("Letter id from mail_search") },
    ["id"],
  )),
  row("mail", tool(
    "mail_send",
    "Sends a letter from the user's mailbox. For a reply pass reply_to_id: the subject and thread are taken from that letter.",
    {
      to: EMAILS,
      cc: EMAILS,
      subject: text("Subject"),
      text: text("Plain-text body"),
      reply_to_id: text("Id of the letter being answered"),
    },
    ["to", "text"],
  ), "Отправить письмо"),
  row("storage", tool(
    "storage_list_files",
    "Files and folders in the file storage, or a search there. Answers ids for the other storage_* tools.",
    {
      section: SECTION_ALL,
      folder_id: text("Folder to list (id from an earlier answer); default: the top of the section"),
      search: text("Text in file names"),
      page: { type: "integer", minimum: 1 },
    },
  )),
  row("storage", tool(
    "storage_file_info",
    "Details of files or folders: path, size, owner, dates, public link, people it is shared with.",
    { ids: IDS },
    ["ids"],
  )),
  row("storage", tool(
    "storage_read_file",
    "Reads a storage file: the text of documents (txt, PDF, Word, Excel, PowerPoint, OpenDocument), or a picture that you then see.",
    { id: text("File id"), name: text("File name with its extension, from storage_list_files") },
    ["id", "name"],
  )),
  row("storage", tool(
    "storage_upload",
    "Saves a file into the storage: a file the user attached to the chat (attachment_id), or a new text file you write (name + text, e.g. a .md or .txt report).",
    {
      attachment_id: text("id of a file attached to the chat (the id attribute of its <file> block)"),
      name: text("File name with extension. For an attachment: optional new name"),
      text: text("Contents of a new text file"),
      section: SECTION,
      folder_id: text("Folder to put it in; default: the top of the section"),
    },
  ), "Загрузить файл"),
  row("storage", tool(
    "storage_create_folder",
    "Creates a folder.",
    { name: text("Folder name"), section: SECTION, folder_id: text("Parent folder; default: the top of the section") },
    ["name"],
  ), "Создать папку"),
  row("storage", tool(
    "storage_rename",
    "Renames a file or folder. Keep the file's extension unless the user asks otherwise.",
    { id: text("File or folder id"), name: text("New name (with the extension for a file)") },
    ["id", "name"],
  ), "Переименовать"),
  row("storage", tool("storage_move", "Moves files or folders into another folder or section.", MOVE_PARAMS, ["ids"]), "Переместить"),
  row("storage", tool("storage_copy", "Copies files or folders into another folder or section.", MOVE_PARAMS, ["ids"]), "Копировать"),
  row("storage", tool(
    "storage_delete",
    "Moves files or folders to the storage trash (the user can restore them there).",
    { ids: IDS },
    ["ids"],
  ), "Удалить в корзину"),
  row("storage", tool(
    "storage_share_link",
    "Makes a public download link for a file or folder.",
    {
      id: text("File or folder id"),
      expires: { type: "string", description: "24h (default), 7d, 30d or never", enum: ["24h", "7d", "30d", "never"] },
      password: text("Optional password for the link"),
      one_time: { type: "boolean", description: "The link works for one download" },
    },
    ["id"],
  ), "Открыть доступ по ссылке"),
];

const AFTER_MESSENGER = [
  row("webinar", tool(
    "webinar_create_meeting",
    "Creates a video meeting room and returns its link (to send or put into a calendar event).",
    { unmoderated: { type: "boolean", description: "Guests join without the organiser's approval (default true)" } },
  )),
  row("webinar", tool("webinar_list_favorites", "The user's favourite (saved) meeting rooms.")),
  row("webinar", tool("webinar_list_recordings", "Recordings of the user's past meetings.")),
];

// The 29 rows in catalogue order; the messenger's rows run through the messenger's module.
export const TOOLS = [
  ...BEFORE_MESSENGER,
  ...MESSENGER_TOOLS.map((m) => ({ ...row("messenger", m.definition, m.title || null), messenger: true })),
  ...AFTER_MESSENGER,
];
