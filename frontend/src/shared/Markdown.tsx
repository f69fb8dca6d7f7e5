// The one Markdown renderer of the page (transcripts, Markdown originals,
// assistant answers). Raw HTML in the text is never rendered: the page can
// call every command, so a document's text must not be able to add a script.
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";

const plugins = [remarkGfm];

/**
 * Renders `text` as GitHub-flavoured Markdown inside a `km-prose` block; HTML
 * in it shows as text. `components` replaces the rendering of chosen elements
 * (the reader marks doubtful readings and hits inside paragraphs and cells).
 */
export function Markdown({ text, className = "", components }: { text: string; className?: string; components?: Components }) {
  return (
    <div className={`km-prose ${className}`}>
      <ReactMarkdown remarkPlugins={plugins} skipHtml={false} components={components}>
        {text}
      </ReactMarkdown>
    </div>
  );
}
