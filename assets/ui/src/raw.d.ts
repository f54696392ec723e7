// Files the tests read as text through the bundler ("file?raw").
declare module "*?raw" {
  const text: string;
  export default text;
}
