// Storage tools: methods of ServiceTools. Listings and changes go through svc_api; reading a
// file through svc_read_file (into an attachment record) and uploading through svc_upload.

import { attachmentNames, clip, fill, items, names, person, pick } from "./helpers.js";

export const PARTITION = { personal: "per", working: "gen", companyDoc: "doc" };
export const EXPIRES = { "24h": "24", "7d": "168", "30d": "720", never: "-1" };
const INFO_FIELDS = ["path", "size", "secondary-fields", "is-public", "share-users"];

const given = (v) => v !== undefined && v !== null && v !== "";
const partition = (section) => PARTITION[section] || "per";
const success = (status) => status >= 200 && status <= 299;

function storageFailure(r) {
  return new Error(fill("Хранилище: {0} {1}", r.status, clip(JSON.stringify(r.data), 400)));
}

export const storageBodies = {
  async storage_list_files(a) {
    const section = a.section || "personal";
    const query = { search: given(a.search) ? a.search : "", page: a.page || 1, page_size: 25 };
    if (given(a.folder_id)) query.parent = a.folder_id;
    const answer = await this.api("storage", "GET", "/storage/list-" + section + "/", query);
    const files = items(answer).map((f) => pick(f, ["id", "name_file", "type_file", "size", "is_dir", "parent"]));
    for (const f of files) if (given(f.id) && given(f.name_file)) names.set(f.id, f.name_file);
    if (files.length) {
      try {
        const extra = await this.api("storage", "POST", "/storage/list/secondary-fields/", null, {
          ids: files.map((f) => f.id),
        });
        if (extra && typeof extra === "object") {
          for (const f of files) {
            const entry = extra[f.id];
            if (!entry || typeof entry !== "object") continue;
            if (given(entry.updated_at)) f.updated_at = entry.updated_at;
            if (given(entry.created_by)) f.owner = person(entry.created_by);
          }
        }
      } catch {
        // The extra fields are a nicety; the listing stands without them.
      }
    }
    let count = files.length;
    if (answer?.results && typeof answer.results === "object" && "count" in answer.results) count = answer.results.count;
    else if (given(answer?.count) && answer.count !== 0) count = answer.count;
    return { section, folder_id: given(a.folder_id) ? a.folder_id : null, count, files };
  },

  async storage_file_info(a) {
    const ids = Array.isArray(a.ids) ? a.ids : [];
    const answers = await Promise.all(
      INFO_FIELDS.map((field) =>
        this.api("storage", "POST", "/storage/list/" + field + "/", null, { ids }).catch(() => ({})),
      ),
    );
    return ids.map((id) => {
      const merged = { id, name: names.get(id) };
      for (const answer of answers) {
        const entry = answer && typeof answer === "object" ? answer[id] : null;
        if (entry && typeof entry === "object") Object.assign(merged, entry);
      }
      const out = pick(merged, ["id", "name", "size", "count", "created_at", "updated_at", "is_public", "version"]);
      if (Array.isArray(merged.path)) out.path = merged.path.map((p) => p?.name).join(" / ");
      if (given(merged.created_by)) out.owner = person(merged.created_by);
      if (Array.isArray(merged.share_users) && merged.share_users.length) out.shared_with = merged.share_users.map(person);
      return out;
    });
  },

  async storage_read_file(a) {
    const name = given(a.name) ? a.name : names.get(a.id) || "file";
    const record = await this.zarn.infra.storageRead(a.id, name);
    if (record.kind === "image") return { name: record.name, size: record.size, image: record.data };
    if (record.kind === "text") {
      const out = { name: record.name, size: record.size };
      if (record.truncated === true) out.truncated = true;
      out.text = record.text;
      return out;
    }
    return { name: record.name, size: record.size, error: record.note || "cannot be read" };
  },

  async storage_upload(a) {
    const hasText = a.text !== undefined && a.text !== null;
    if (!given(a.attachment_id) && !hasText) throw new Error("pass attachment_id or text");
    const section = a.section || "personal";
    const r = await this.zarn.infra.storageUpload({
      partition: partition(section),
      parent: a.folder_id,
      attachment: a.attachment_id,
      name: a.name,
      text: a.text,
    });
    if (!success(r.status)) throw storageFailure(r);
    const data = r.data && typeof r.data === "object" ? r.data : {};
    return {
      uploaded: true,
      id: data.id,
      name: data.name_file || a.name || attachmentNames.get(a.attachment_id),
      section,
    };
  },

  async storage_create_folder(a) {
    const section = a.section || "personal";
    const body = { name_file: a.name, is_dir: true, type_file: "folder", partition: partition(section) };
    if (given(a.folder_id)) body.parent = a.folder_id;
    const answer = await this.api("storage", "POST", "/storage/add_dir/", null, body);
    return { created: true, name: a.name, section, id: answer?.id };
  },

  async storage_rename(a) {
    await this.api("storage", "PUT", "/storage/update/" + a.id + "/", null, { name_file: a.name });
    names.set(a.id, a.name);
    return { renamed: true, id: a.id, name: a.name };
  },

  async storage_move(a) {
    const section = a.section || "personal";
    await this.api("storage", "POST", "/storage/action/move/", null, {
      ids: a.ids,
      parent: given(a.folder_id) ? a.folder_id : "",
      type_dir: section,
    });
    return { moved: (a.ids || []).length, section, folder_id: given(a.folder_id) ? a.folder_id : null };
  },

  async storage_copy(a) {
    const section = a.section || "personal";
    const r = await this.zarn.infra.serviceApi("storage", "POST", "/storage/action/copy/", null, {
      ids: a.ids,
      parent: given(a.folder_id) ? a.folder_id : "",
      type_dir: section,
    });
    const n = (a.ids || []).length;
    if (r.status === 202) return { copying: n, message: "Copying started; large folders take a while" };
    if (!success(r.status)) throw storageFailure(r);
    return { copied: n, section, folder_id: given(a.folder_id) ? a.folder_id : null };
  },

  async storage_delete(a) {
    const r = await this.zarn.infra.serviceApi("storage", "POST", "/storage/send_to_rb/", null, { ids: a.ids });
    const n = (a.ids || []).length;
    if (r.status === 204) throw new Error("Хранилище: файлы не найдены");
    if (!success(r.status)) throw storageFailure(r);
    if (r.status === 202) return { moving_to_trash: n, message: "Started; large folders take a while" };
    return { moved_to_trash: n };
  },

  async storage_share_link(a) {
    const withPassword = given(a.password);
    const oneTime = !!a.one_time;
    const r = await this.zarn.infra.serviceApi("storage", "POST", "/storage/action/set_public_file/", null, {
      ids: [a.id],
      password: withPassword ? a.password : "",
      is_onetime: oneTime,
      expiration: oneTime ? "-1" : EXPIRES[a.expires] || "24",
    });
    if (r.status === 202) {
      return {
        pending: true,
        message: "The link is being prepared (a large folder); it will appear in the storage's link settings",
      };
    }
    if (!success(r.status)) throw storageFailure(r);
    const fileUrl = r.data?.file_url;
    if (!given(fileUrl)) return { created: true, data: r.data };
    let link;
    if (/^https?:/.test(fileUrl)) {
      link = fileUrl;
    } else {
      const storage = (this.deps.infra?.()?.services || []).find((s) => s?.id === "storage");
      const base = storage?.url || "";
      link = base + "/" + String(fileUrl).replace(/^\//, "") + "?check=" + (withPassword ? "true" : "false");
    }
    return { link, expires: oneTime ? "one download" : a.expires || "24h", password: withPassword };
  },
};
