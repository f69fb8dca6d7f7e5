// The in-page folder, file and save dialog: a browser of this machine's
// folders through the host's listing command (home first, breadcrumbs, a
// typed path with completion, hidden entries off by default, the kinds filter),
// folders the case-folder rules refuse shown with their refusal, several files
// at once where allowed, a file name with overwrite confirmation for saves, and
// a new folder made in place (a user without a desktop has no other way).
import { CornerLeftUp, File, Folder, FileQuestion } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { backend } from "../client";
import { useLanguage } from "../language";
import { Dialog } from "../ui/Dialog";
import {
  breadcrumbs, fileNameRefusal, joinPath, LIST_PAGE, readFolderPage, saveStart, sizeLabel, splitTyped, typedPathRefusal,
  withExtension, type DialogRequest, type HostEntry, type HostFolderPage,
} from "./pageDialogs";

type BrowseRequest = Extract<DialogRequest, { kind: "open" | "save" }>;
// How many entries beginning with the looked-up name one listing reads (the
// host's page cap); only folders and its letter-case twins sort before it.
const EXACT_LOOKUP_LIMIT = 1000;

export function FileBrowserPanel({ req, onAnswer, onCancel }: { req: BrowseRequest; onAnswer: (value: unknown) => Promise<void>; onCancel: () => void }) {
  const { tr } = useLanguage();
  const isSave = req.kind === "save";
  const pickFolders = req.kind === "open" && req.directory;
  const multiple = req.kind === "open" && req.multiple && !req.directory;
  const caseFolder = req.kind === "open" && req.purpose === "case_folder";
  const [filterIndex, setFilterIndex] = useState(0);
  const filter = req.filters[filterIndex];
  const [showHidden, setShowHidden] = useState(false);
  const [page, setPage] = useState<HostFolderPage | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const [selected, setSelected] = useState<string[]>([]);
  const [typed, setTyped] = useState("");
  const [completions, setCompletions] = useState<HostEntry[]>([]);
  const [fileName, setFileName] = useState(() => (isSave ? saveStart(req.defaultPath, "").name : ""));
  const [overwrite, setOverwrite] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // The name being typed for a new folder; null while the row is closed.
  const [newName, setNewName] = useState<string | null>(null);
  const canMakeFolder = pickFolders || isSave;
  const generation = useRef(0);

  const listArgs = useCallback(
    (path: string, offset: number, prefix = "") => ({
      path, showHidden, includeFiles: !pickFolders, extensions: pickFolders ? [] : (filter?.extensions ?? []), prefix, offset, limit: LIST_PAGE, caseFolderRules: caseFolder,
    }),
    [showHidden, pickFolders, filter, caseFolder],
  );

  const load = useCallback(
    (path: string) => {
      const g = ++generation.current;
      setLoading(true);
      setError("");
      setSelected([]);
      setOverwrite(null);
      return backend
        .listHostFolder(listArgs(path, 0))
        .then((v) => {
          if (g !== generation.current) return;
          const p = readFolderPage(v);
          setPage(p);
          setTyped(p.folder);
          setCompletions([]);
        })
        .catch((e) => g === generation.current && setError(String(e)))
        .finally(() => g === generation.current && setLoading(false));
    },
    [listArgs],
  );

  // The start: the default path's folder when it names one, else home; the
  // listing answers home for an empty path, and falls back to it on failure.
  const start = useMemo(() => {
    const d = req.defaultPath.trim();
    if (isSave) return d.startsWith("/") ? saveStart(d, "").folder : "";
    return d.startsWith("/") ? d : "";
  }, [req.defaultPath, isSave]);
  const folder = page?.folder ?? start;
  useEffect(() => {
    void load(page ? page.folder : start).then(() => undefined);
    // Reloaded when the filter or hidden switch changes; the folder stays.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [listArgs]);
  useEffect(() => {
    if (!page && error && start) void load("");
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [error]);

  const more = () => {
    if (!page) return;
    const g = generation.current;
    backend
      .listHostFolder(listArgs(page.folder, page.entries.length))
      .then((v) => {
        if (g !== generation.current) return;
        const next = readFolderPage(v);
        setPage((p) => (p ? { ...p, total: next.total, entries: [...p.entries, ...next.entries] } : next));
      })
      .catch((e) => setError(String(e)));
  };

  // Completion of the typed path: the entries of its folder that begin with its last part.
  useEffect(() => {
    const split = splitTyped(typed);
    if (!split || !page || typed.trim() === page.folder) {
      setCompletions([]);
      return;
    }
    const t = window.setTimeout(() => {
      backend
        .listHostFolder({ ...listArgs(split.folder, 0, split.prefix), limit: 12 })
        .then((v) => setCompletions(readFolderPage(v).entries.filter((e) => e.path)))
        .catch(() => setCompletions([]));
    }, 150);
    return () => window.clearTimeout(t);
  }, [typed, page, listArgs]);

  // The entry of exactly this name in `folder`, hidden or not, or null.
  const findEntry = (folder: string, name: string) =>
    backend
      .listHostFolder({ path: folder, showHidden: true, includeFiles: true, extensions: [], prefix: name, offset: 0, limit: EXACT_LOOKUP_LIMIT })
      .then((v) => readFolderPage(v).entries.find((e) => e.name === name) ?? null);

  const goTyped = () => {
    const refusal = typedPathRefusal(typed, tr);
    if (refusal) return setError(refusal);
    const t = typed.trim();
    const split = splitTyped(t);
    if (pickFolders || !split || !split.prefix) return void load(t);
    // A path that names a file picks it, as a file dialog's location field
    // does: the open dialog selects it in its folder; the save dialog takes
    // its folder and name, whether the file exists yet or not.
    void findEntry(split.folder, split.prefix)
      .catch(() => null)
      .then((e) => {
        if (e?.kind === "folder") return load(t);
        if (isSave) return load(split.folder).then(() => setFileName(split.prefix));
        if (!e || e.kind !== "file" || !e.path) return load(t);
        const path = e.path;
        return load(split.folder).then(() => (e.choosable ? setSelected([path]) : setError(e.refusal ?? "")));
      });
  };

  // Made by the host in the listed folder; the folder panel then lists again
  // with the new folder selected, the save panel opens it to save into.
  const makeFolder = () => {
    if (!page || newName === null) return;
    const parent = page.folder;
    setBusy(true);
    setError("");
    backend
      .makeHostFolder(parent, newName)
      .then(async (v) => {
        const made = String(v.path ?? "");
        setNewName(null);
        if (isSave) return void (await load(made));
        await load(parent);
        setSelected([made]);
      })
      .catch((e) => setError(String(e)))
      .finally(() => setBusy(false));
  };

  const entryClick = (e: HostEntry) => {
    if (!e.path) return setError(e.refusal ?? "");
    setError("");
    if (e.kind === "folder" && !pickFolders) return void load(e.path);
    if (isSave) {
      if (e.kind === "file") setFileName(e.name);
      return;
    }
    if (!e.choosable) return setError(e.refusal ?? tr("此项无法选择", "This entry cannot be chosen", "この項目は選択できません"));
    const p = e.path;
    setSelected((s) => (multiple ? (s.includes(p) ? s.filter((x) => x !== p) : [...s, p]) : [p]));
  };

  const submit = async (value: unknown) => {
    setBusy(true);
    setError("");
    try {
      await onAnswer(value);
    } catch (e) {
      setError(String(e));
    } finally {
      setBusy(false);
    }
  };

  const choose = () => {
    if (!page) return;
    if (isSave) {
      const refusal = fileNameRefusal(fileName, tr);
      if (refusal) return setError(refusal);
      const name = withExtension(fileName, filter);
      const folderNow = page.folder;
      // Asked of the host, not read from the shown page: the file may lie past
      // the pages loaded so far, be hidden, or have appeared since.
      setBusy(true);
      void findEntry(folderNow, name)
        .then((existing) => {
          setBusy(false);
          if (existing && existing.kind === "folder") return setError(tr("同名文件夹已存在，请换一个文件名", "A folder of that name exists; choose another file name", "同じ名前のフォルダーがあります。別のファイル名にしてください"));
          if (existing && overwrite !== name) return setOverwrite(name);
          return void submit(joinPath(folderNow, name));
        })
        .catch((e) => {
          setBusy(false);
          setError(String(e));
        });
      return;
    }
    if (pickFolders) {
      const target = selected[0] ?? page.folder;
      if (!selected[0] && page.folderRefusal) return setError(page.folderRefusal);
      return void submit([target]);
    }
    if (selected.length === 0) return setError(tr("请选择文件", "Choose a file", "ファイルを選択してください"));
    void submit(selected);
  };

  const title =
    req.title ||
    (isSave ? tr("保存文件", "Save File", "ファイルを保存") : pickFolders ? tr("选择文件夹", "Choose Folder", "フォルダーを選択") : tr("选择文件", "Choose Files", "ファイルを選択"));
  const chooseLabel = isSave
    ? tr("保存", "Save", "保存")
    : pickFolders
      ? selected[0] ? tr("选择所选文件夹", "Choose Selected Folder", "選択したフォルダーを選ぶ") : tr("选择当前文件夹", "Choose This Folder", "このフォルダーを選ぶ")
      : tr(`打开 (${selected.length})`, `Open (${selected.length})`, `開く (${selected.length})`);
  const crumbs = breadcrumbs(folder);

  return (
    <Dialog
      id="km-file-browser"
      title={title}
      onClose={onCancel}
      widthClassName="w-[760px] max-w-full h-[min(640px,88vh)]"
      footer={
        <div className="flex w-full flex-wrap items-center justify-end gap-2">
          {isSave && (
            <label className="mr-auto flex min-w-0 flex-1 items-center gap-2 text-xs">
              <span className="shrink-0">{tr("文件名", "File name", "ファイル名")}</span>
              <input id="km-file-browser-name" autoFocus value={fileName} onChange={(e) => { setFileName(e.target.value); setOverwrite(null); }} onKeyDown={(e) => e.key === "Enter" && choose()} className="min-w-0 flex-1 rounded border border-[var(--km-border)] bg-transparent px-2 py-1" />
            </label>
          )}
          {!isSave && req.filters.length > 0 && (
            <select id="km-file-browser-filter" aria-label={tr("文件类型", "File type", "ファイルの種類")} value={filterIndex} onChange={(e) => setFilterIndex(Number(e.target.value))} className="mr-auto max-w-[360px] truncate rounded border border-[var(--km-border)] bg-transparent px-1 py-1 text-xs">
              {req.filters.map((f, i) => <option key={i} value={i}>{f.name || f.extensions.map((x) => "." + x).join(" ")}</option>)}
            </select>
          )}
          <button type="button" id="km-file-browser-cancel" className="rounded-md border border-[var(--km-border)] px-3 py-1.5 text-xs" onClick={onCancel}>{tr("取消", "Cancel", "キャンセル")}</button>
          <button type="button" id="km-file-browser-choose" disabled={busy || !page || (!isSave && !pickFolders && selected.length === 0)} className="rounded-md bg-[var(--km-accent)] px-3 py-1.5 text-xs text-[var(--km-accent-fg)] disabled:opacity-50" onClick={choose}>{chooseLabel}</button>
        </div>
      }
    >
      <div className="flex h-full min-h-0 flex-col gap-2 text-xs">
        <nav aria-label={tr("路径", "Path", "パス")} className="flex flex-wrap items-center gap-0.5" id="km-file-browser-crumbs">
          {page?.home && (
            <button type="button" className="mr-1 rounded border border-[var(--km-border)] px-1.5 py-0.5" onClick={() => void load(page.home)}>{tr("主目录", "Home", "ホーム")}</button>
          )}
          {crumbs.map((c, i) => (
            <span key={c.path} className="flex items-center">
              {i > 1 && <span className="px-0.5 text-[var(--km-text-muted)]">/</span>}
              <button type="button" className="max-w-[180px] truncate rounded px-1 py-0.5 hover:bg-[var(--km-accent-soft)]" onClick={() => void load(c.path)}>{c.label}</button>
            </span>
          ))}
        </nav>
        <div className="relative flex items-center gap-2">
          <input
            id="km-file-browser-path"
            aria-label={tr("输入路径", "Type a path", "パスを入力")}
            value={typed}
            spellCheck={false}
            onChange={(e) => setTyped(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") goTyped();
              if (e.key === "Tab" && completions[0]?.path && !e.shiftKey) {
                e.preventDefault();
                setTyped(completions[0].kind === "folder" ? completions[0].path + "/" : completions[0].path);
              }
            }}
            className="min-w-0 flex-1 rounded border border-[var(--km-border)] bg-transparent px-2 py-1 font-mono"
          />
          <button type="button" className="rounded border border-[var(--km-border)] px-2 py-1" onClick={goTyped}>{tr("前往", "Go", "移動")}</button>
          {canMakeFolder && (
            <button type="button" id="km-file-browser-new-folder" disabled={!page || busy} className="shrink-0 rounded border border-[var(--km-border)] px-2 py-1 disabled:opacity-50" onClick={() => { setNewName(""); setError(""); }}>{tr("新建文件夹", "New folder", "新しいフォルダー")}</button>
          )}
          <label className="flex shrink-0 items-center gap-1">
            <input type="checkbox" id="km-file-browser-hidden" checked={showHidden} onChange={(e) => setShowHidden(e.target.checked)} />
            {tr("显示隐藏项", "Show hidden", "隠し項目を表示")}
          </label>
          {completions.length > 0 && (
            <ul role="listbox" id="km-file-browser-completions" className="absolute left-0 top-full z-10 mt-1 max-h-48 w-[70%] overflow-auto rounded border border-[var(--km-border-strong)] bg-[var(--km-surface)] shadow">
              {completions.map((c) => (
                <li key={c.path ?? c.name} role="option" aria-selected={false}>
                  <button type="button" className="block w-full truncate px-2 py-1 text-left font-mono hover:bg-[var(--km-accent-soft)]" onClick={() => (c.kind === "folder" && c.path ? void load(c.path) : c.path && setTyped(c.path))}>
                    {c.kind === "folder" ? <Folder size={12} aria-hidden className="mr-1 inline" /> : null}{c.name}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
        {newName !== null && (
          <div className="flex items-center gap-2" id="km-file-browser-new-row">
            <Folder size={14} aria-hidden className="shrink-0 text-[var(--km-text-secondary)]" />
            <input
              id="km-file-browser-new-name"
              autoFocus
              aria-label={tr("新文件夹名称", "New folder name", "新しいフォルダーの名前")}
              value={newName}
              onChange={(e) => { setNewName(e.target.value); setError(""); }}
              onKeyDown={(e) => {
                if (e.key === "Enter") { e.preventDefault(); makeFolder(); }
                if (e.key === "Escape") { e.stopPropagation(); setNewName(null); }
              }}
              className="min-w-0 flex-1 rounded border border-[var(--km-border)] bg-transparent px-2 py-1"
            />
            <button type="button" id="km-file-browser-new-make" disabled={busy || !newName.trim()} className="rounded bg-[var(--km-accent)] px-2 py-1 text-[var(--km-accent-fg)] disabled:opacity-50" onClick={makeFolder}>{tr("新建", "Create", "作成")}</button>
            <button type="button" className="rounded border border-[var(--km-border)] px-2 py-1" onClick={() => setNewName(null)}>{tr("取消", "Cancel", "キャンセル")}</button>
          </div>
        )}
        <div className="min-h-0 flex-1 overflow-auto rounded border border-[var(--km-border)]" id="km-file-browser-list" role="listbox" aria-multiselectable={multiple}>
          {loading && !page && <p className="p-3 text-[var(--km-text-muted)]">{tr("正在读取文件夹…", "Reading folder…", "フォルダーを読み込み中…")}</p>}
          {page && page.entries.length === 0 && !loading && <p className="p-3 text-[var(--km-text-muted)]">{tr("此文件夹中没有可显示的项", "Nothing to show in this folder", "このフォルダーに表示できる項目はありません")}</p>}
          {page?.parent && (
            <button type="button" className="flex w-full items-center gap-2 px-2 py-1 text-left hover:bg-[var(--km-accent-soft)]" onClick={() => void load(page.parent!)} data-entry="..">
              <CornerLeftUp size={14} aria-hidden className="text-[var(--km-text-secondary)]" /> ..
            </button>
          )}
          {page?.entries.map((e) => {
            const on = !!e.path && selected.includes(e.path);
            const refused = !e.path || (!!e.refusal && (pickFolders || e.kind !== "folder"));
            return (
              <button
                key={(e.path ?? "") + e.name}
                type="button"
                role="option"
                aria-selected={on}
                aria-disabled={refused}
                data-entry={e.name}
                title={e.refusal ?? e.path ?? e.name}
                className={`flex w-full items-center gap-2 px-2 py-1 text-left ${on ? "bg-[var(--km-accent-soft)] font-medium" : "hover:bg-[var(--km-accent-soft)]"} ${refused ? "text-[var(--km-text-muted)]" : ""}`}
                onClick={() => entryClick(e)}
                onDoubleClick={() => e.kind === "folder" && e.path && void load(e.path)}
              >
                <span aria-hidden className="w-4 shrink-0 text-[var(--km-text-secondary)]">{e.kind === "folder" ? <Folder size={14} /> : e.kind === "file" ? <File size={14} /> : <FileQuestion size={14} />}</span>
                <span className={`min-w-0 flex-1 truncate ${e.hidden ? "opacity-70" : ""}`}>{e.name}{e.link ? " ↗" : ""}</span>
                {refused && e.refusal && <span className="max-w-[45%] truncate text-[10px] text-amber-700">{e.refusal}</span>}
                {e.kind === "file" && <span className="shrink-0 tabular-nums text-[var(--km-text-muted)]">{sizeLabel(e.size)}</span>}
              </button>
            );
          })}
          {page && page.entries.length < page.total && (
            <button type="button" id="km-file-browser-more" className="w-full px-2 py-1.5 text-center text-[var(--km-accent)]" onClick={more}>
              {tr(`再显示 ${Math.min(LIST_PAGE, page.total - page.entries.length)} 项（共 ${page.total} 项）`, `Show ${Math.min(LIST_PAGE, page.total - page.entries.length)} more (${page.total} in all)`, `さらに ${Math.min(LIST_PAGE, page.total - page.entries.length)} 件表示（全 ${page.total} 件）`)}
            </button>
          )}
        </div>
        {pickFolders && page?.folderRefusal && !selected[0] && error !== page.folderRefusal && (
          <p className="text-amber-700" id="km-file-browser-folder-refusal">{page.folderRefusal}</p>
        )}
        {overwrite && (
          <div role="alert" id="km-file-browser-overwrite" className="flex items-center gap-2 rounded border border-amber-400 bg-[var(--km-warn-bg)] px-2 py-1.5">
            <span className="flex-1">{tr(`「${overwrite}」已存在，要替换它吗？`, `"${overwrite}" already exists. Replace it?`, `「${overwrite}」は既にあります。置き換えますか？`)}</span>
            <button type="button" id="km-file-browser-replace" className="rounded bg-rose-700 px-2 py-1 text-white" onClick={() => page && void submit(joinPath(page.folder, overwrite))}>{tr("替换", "Replace", "置き換える")}</button>
            <button type="button" className="rounded border border-[var(--km-border)] px-2 py-1" onClick={() => setOverwrite(null)}>{tr("取消", "Cancel", "キャンセル")}</button>
          </div>
        )}
        {error && <p role="alert" className="break-words text-rose-600" id="km-file-browser-error">{error}</p>}
      </div>
    </Dialog>
  );
}
