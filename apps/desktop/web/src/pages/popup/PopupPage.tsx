export function PopupPage() {
  return <h1>Quillory</h1>;
}
